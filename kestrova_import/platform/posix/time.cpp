// Local time on Linux and macOS.

#include "platform/time.h"

#include <ctime>
#include <stdexcept>

namespace kestrova::platform {

LocalTime local_time(std::int64_t utc_seconds) {
    std::time_t t = static_cast<std::time_t>(utc_seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) throw std::runtime_error("local time out of range");
    long offset = tm.tm_gmtoff;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1. The offset is in
    // seconds east of UTC, summer time included.
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset};
}

}  // namespace kestrova::platform
