/*
 * Converts between counts of seconds since 1970, calendar fields and date-time texts. A day-number
 * pair, days_from_civil and civil_from_days, carries the calendar arithmetic in both directions.
 * Writing adds the zone offset to the seconds, splits the sum into fields and fills a pattern;
 * reading checks the fields, turns them into seconds and subtracts the offset found in the text.
 * The system's zone enters only through localtime_r in to_local, so the remaining steps work on
 * plain numbers.
 */
#include "lib/localtime.hpp"

#include <ctime>

#include <fmt/format.h>

#include "lib/clock.hpp"

namespace vorda {

namespace {

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civil_from_seconds(int64_t secs) {
    // Rounds down rather than toward zero, so rem stays within 0 to 86399 for times before 1970.
    // For secs = -1 this gives day -1 and rem 86399, which reads as 23:59:59 of the day before.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t rem = secs - days * 86400;
    CivilDate date = civil_from_days(days);
    Civil c{date.year, date.month, date.day, static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
    return c;
}

// m must be 1 to 12, since it indexes the table directly; the parser tests the month before it
// calls this.
unsigned month_days(int64_t y, unsigned m) {
    static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2) {
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return leap ? 29 : 28;
    }
    return k[m - 1];
}

// Reads exactly n digits at i. Both i and out change only on success, so a failed read leaves the
// position where it was.
bool read_digits(std::string_view s, size_t& i, size_t n, unsigned& out) {
    if (i + n > s.size()) return false;
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    out = v;
    return true;
}

}  // namespace

// H. Hinnant's algorithms: the year is shifted to begin in March, so the
// leap day ends it, and counted in 400-year eras of 146097 days.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // The 399 makes the division round down for negative years, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: (153 * mp + 2) / 5 gives the days before month mp, so 0 for
    // March, 31 for April, 61 for May. For 1970-01-01 the shifted year is 1969, doy is 306, doe is
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
    // doe 146096 becomes 145999 and gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{y + (m <= 2), m, d};
}

int64_t civil_to_unix_seconds(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second) {
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

LocalDateTime to_local(int64_t unix_seconds, uint32_t nanoseconds) {
    LocalDateTime t;
    t.unix_seconds = unix_seconds;
    t.nanoseconds = nanoseconds;
    std::time_t tt = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // If the conversion fails, the offset keeps its default of 0 and the time reads as UTC.
    if (::localtime_r(&tt, &tm)) t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
    return t;
}

LocalDateTime to_local(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    // The remainder takes the sign of ns, so one nanosecond before 1970 gives rem -1, which
    // becomes second -1 with 999999999 nanoseconds.
    if (rem < 0) {
        rem += 1000000000;
        secs -= 1;
    }
    return to_local(secs, static_cast<uint32_t>(rem));
}

LocalDateTime local_now() { return to_local(wall_now()); }

std::string format_local(const LocalDateTime& t, std::string_view pattern) {
    // Adding the offset first makes the UTC split yield local clock fields.
    Civil c = civil_from_seconds(t.unix_seconds + t.offset_seconds);
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char ch = pattern[i];
        if (ch != '%' || i + 1 >= pattern.size()) {
            out.push_back(ch);
            continue;
        }
        char f = pattern[++i];
        switch (f) {
        case 'Y': out += c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : fmt::format("{:+}", c.year); break;
        case 'm': out += fmt::format("{:02}", c.month); break;
        case 'd': out += fmt::format("{:02}", c.day); break;
        case 'H': out += fmt::format("{:02}", c.hour); break;
        case 'M': out += fmt::format("{:02}", c.minute); break;
        case 'S': out += fmt::format("{:02}", c.second); break;
        case '%': out.push_back('%'); break;
        case '.':
            if (i + 2 < pattern.size() + 1 && pattern.substr(i, 3) == ".3f") {
                // Milliseconds are cut, not rounded, so 999999999 gives .999 and never carries
                // into the seconds already written.
                out += fmt::format(".{:03}", t.nanoseconds / 1000000);
                i += 2;
                break;
            }
            // An unknown specifier is copied through with its percent sign.
            [[fallthrough]];
        default:
            out.push_back('%');
            out.push_back(f);
        }
    }
    return out;
}

std::string format_rfc3339(const LocalDateTime& t) {
    std::string out = format_local(t, "%Y-%m-%dT%H:%M:%S");
    uint32_t ns = t.nanoseconds;
    if (ns != 0) {
        if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
        else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
        else out += fmt::format(".{:09}", ns);
    }
    int32_t off = t.offset_seconds;
    // The sign is kept apart from the hours, because -1800 has hour 0 and must still read -00:30.
    char sign = off < 0 ? '-' : '+';
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
    return out;
}

// The two outputs are written only once the whole text has passed.
bool parse_rfc3339_instant(std::string_view s, int64_t& unix_seconds, uint32_t& nanoseconds) {
    size_t i = 0;
    unsigned y, mo, d, h, mi, sec;
    if (!read_digits(s, i, 4, y)) return false;
    if (i >= s.size() || s[i++] != '-') return false;
    if (!read_digits(s, i, 2, mo)) return false;
    if (i >= s.size() || s[i++] != '-') return false;
    if (!read_digits(s, i, 2, d)) return false;
    if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return false;
    ++i;
    if (!read_digits(s, i, 2, h)) return false;
    if (i >= s.size() || s[i++] != ':') return false;
    if (!read_digits(s, i, 2, mi)) return false;
    if (i >= s.size() || s[i++] != ':') return false;
    if (!read_digits(s, i, 2, sec)) return false;
    uint32_t ns = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        // The first digit counts 100000000 ns, so .5 gives 500000000. After nine digits scale is 0
        // and further digits are accepted without effect.
        uint32_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ns += static_cast<uint32_t>(s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return false;
    }
    if (i >= s.size()) return false;
    int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        bool neg = s[i] == '-';
        ++i;
        unsigned oh, om;
        if (!read_digits(s, i, 2, oh)) return false;
        if (i >= s.size() || s[i++] != ':') return false;
        if (!read_digits(s, i, 2, om)) return false;
        if (oh > 23 || om > 59) return false;
        // Signed arithmetic: west of UTC the offset is negative.
        offset = static_cast<int64_t>(oh) * 3600 + static_cast<int64_t>(om) * 60;
        if (neg) offset = -offset;
    } else {
        return false;
    }
    if (i != s.size()) return false;
    // The month is tested before month_days runs, as it indexes by month. Second 60 passes here
    // and is folded below.
    if (mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 || sec > 60) return false;
    // A leap second reads as the last second of its minute.
    if (sec == 60) {
        sec = 59;
        ns = 999999999;
    }
    // A clock ahead of UTC shows a later time, so the offset is subtracted: 18:04:07+01:00 is
    // 17:04:07 UTC.
    unix_seconds = civil_to_unix_seconds(y, mo, d, h, mi, sec) - offset;
    nanoseconds = ns;
    return true;
}

// The offset written in the text serves only to find the instant; the result carries the system
// zone's offset for that instant.
std::optional<LocalDateTime> local_time_or_error(std::string_view text) {
    int64_t secs;
    uint32_t ns;
    if (!parse_rfc3339_instant(text, secs, ns)) return std::nullopt;
    return to_local(secs, ns);
}

}  // namespace vorda

namespace vorda {
unsigned days_in_month(int64_t year, unsigned month) { return month_days(year, month); }
}  // namespace vorda
