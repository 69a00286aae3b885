#pragma once

// This PC's local time zone (GCC 12 has no chrono time zones).

#include <cstdint>

namespace kestrova::platform {

// Calendar time in this PC's local time zone; `utc_seconds` since 1970.
struct LocalTime {
    int year, month, day, hour, minute, second;
    long utc_offset_seconds;
};
LocalTime local_time(std::int64_t utc_seconds);
// Seconds since 1970 (UTC) of a wall-clock time in this PC's local time zone.
std::int64_t utc_from_local(int year, int month, int day, int hour, int minute, int second);

}  // namespace kestrova::platform
