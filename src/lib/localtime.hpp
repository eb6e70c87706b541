// Local date-times: RFC 3339 texts and strftime-style texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorda {

// A point in time together with the offset of the system's time zone there.
struct LocalDateTime {
    int64_t unix_seconds = 0;     // seconds since 1970-01-01 00:00:00 UTC
    uint32_t nanoseconds = 0;     // 0 .. 999999999
    int32_t offset_seconds = 0;   // local time minus UTC

    bool operator==(const LocalDateTime&) const = default;
};

// The instant as a local date-time of the system's time zone (TZ respected).
LocalDateTime to_local(std::chrono::system_clock::time_point t);
LocalDateTime to_local(int64_t unix_seconds, uint32_t nanoseconds);

// The current local date-time, read from the clock seam (lib/clock.hpp).
LocalDateTime local_now();

// strftime-style text of the local date and time ("%Y%m%d-%H%M%S" ...).
// "%.3f" is supported and gives a point and three digits of milliseconds.
std::string format_local(const LocalDateTime& t, std::string_view pattern);

// RFC 3339 text: 2025-03-05T18:04:07+01:00, with a fraction only when not 0
// (3, 6 or 9 digits) and the offset always as +hh:mm / -hh:mm.
std::string format_rfc3339(const LocalDateTime& t);

// Reads a whole RFC 3339 date-time (T, t or a blank between date and time,
// optional fraction, Z or a signed offset); nothing when it does not parse.
// The result is the same instant in the system's time zone.
std::optional<LocalDateTime> local_time_or_error(std::string_view text);

// Seconds since 1970 of a civil date and time read as UTC (proleptic Gregorian).
int64_t civil_to_unix_seconds(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second);
// Days in a month of a year (month 1 to 12).
unsigned days_in_month(int64_t year, unsigned month);

// A proleptic Gregorian date and its number of days since 1970-01-01, both ways.
struct CivilDate {
    int64_t year = 1970;
    unsigned month = 1, day = 1;
};
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t days);
// Reads a whole RFC 3339 date-time (as local_time_or_error) into its instant.
bool parse_rfc3339_instant(std::string_view text, int64_t& unix_seconds, uint32_t& nanoseconds);

}  // namespace vorda
