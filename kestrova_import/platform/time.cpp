/*
 * Converts a local wall-clock time to UTC seconds by filling a tm for mktime.
 */
#include "platform/time.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace kestrova::platform {

std::int64_t utc_from_local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime work out daylight saving.
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t t = std::mktime(&tm);
    // -1 is also the second before 1970, so errno decides.
    if (t == static_cast<std::time_t>(-1) && errno != 0) throw std::runtime_error("local time out of range");
    return static_cast<std::int64_t>(t);
}

}  // namespace kestrova::platform
