/*
 * Decides whether a log is due from its policy, size, last rotation and the current time, and
 * words the reason. decide hands the question to judge, whose checks run in a fixed order and
 * return at the first that settles it, so moving a check changes which rule wins. For calendar
 * intervals both times become local dates, which interval_passed compares, partly through the day
 * counts of day_number. older_than_maxage stands apart and compares plain seconds. Nothing is kept
 * between calls.
 */
#include "rotate/schedule.h"

#include <array>
#include <cstdio>

namespace rotate {

namespace {

constexpr std::time_t minute = 60;
constexpr std::time_t hour = 60 * minute;
constexpr std::time_t day = 24 * hour;
constexpr int days_in_week = 7;

// A local calendar date as a count of days, so that "how many dates have
// passed" ignores the hours and the length of days across summer time.
long day_number(const struct tm &t) {
    // Howard Hinnant's days_from_civil, on the proleptic Gregorian calendar.
    constexpr long days_per_era = 146097;
    constexpr long years_per_era = 400;
    constexpr long march_based = 9; // months before March count in the year before
    constexpr long tm_year_base = 1900;
    long year = t.tm_year + tm_year_base;
    const long month = t.tm_mon + 1L;
    // January and February count as the end of the year before, which puts a leap day last in its
    // year, where it shifts no later date.
    year -= month <= 2 ? 1 : 0;
    // Division rounds toward zero, so a negative year is moved down first; year_of_era then stays
    // within 0 to 399.
    const long era = (year >= 0 ? year : year - (years_per_era - 1)) / years_per_era;
    const long year_of_era = year - era * years_per_era;
    // Counted from March as month 0, month m starts after (153 * m + 2) / 5 days: 0 for March, 31
    // for April, 61 for May.
    const long day_of_year =
        (153 * (month > 2 ? month - 3 : month + march_based) + 2) / 5 + t.tm_mday - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // The count starts at 1 March of year 0; interval_passed only subtracts two of them, so the
    // origin cancels out.
    return era * days_per_era + day_of_era;
}

const char *criterion_name(Criterion criterion) {
    switch (criterion) {
    case Criterion::hourly:
        return "hourly";
    case Criterion::daily:
        return "daily";
    case Criterion::weekly:
        return "weekly";
    case Criterion::monthly:
        return "monthly";
    case Criterion::yearly:
        return "yearly";
    case Criterion::size:
        break;
    }
    return "size";
}

// A weekday outside 0 to 6, such as the 7 that interval_passed knows, has no name and reads as
// every 7 days.
std::string interval_text(const Policy &policy) {
    static constexpr std::array<const char *, days_in_week> weekdays{
        "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    if (policy.criterion != Criterion::weekly) {
        return criterion_name(policy.criterion);
    }
    if (policy.weekday >= 0 && policy.weekday < days_in_week) {
        return std::string("weekly on ") + weekdays[static_cast<std::size_t>(policy.weekday)];
    }
    return "every 7 days";
}

// Rounds down to one unit, so 7199 s reads as 1 h. judge has ruled out a last rotation in the
// future before it calls this.
std::string age_text(std::time_t seconds) {
    if (seconds < minute) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < hour) {
        return std::to_string(seconds / minute) + " min";
    }
    if (seconds < day) {
        return std::to_string(seconds / hour) + " h";
    }
    return std::to_string(seconds / day) + " d";
}

bool interval_passed(const Policy &policy, const struct tm &last, const struct tm &now) {
    const long dates = day_number(now) - day_number(last);
    switch (policy.criterion) {
    case Criterion::hourly:
        return dates != 0 || now.tm_hour != last.tm_hour;
    case Criterion::daily:
        return dates != 0;
    case Criterion::weekly:
        // With weekday 3 and a rotation on Monday, Wednesday is due at 2 dates; after a rotation
        // on that Wednesday, the next one is due at 7.
        return dates >= days_in_week ||
               (policy.weekday != days_in_week && now.tm_wday == policy.weekday && dates >= 1);
    case Criterion::monthly:
        return now.tm_year != last.tm_year || now.tm_mon != last.tm_mon;
    case Criterion::yearly:
        return now.tm_year != last.tm_year;
    case Criterion::size:
        break;
    }
    return false;
}

Decision due(const std::string &reason) {
    return {true, false, "due: " + reason};
}

Decision not_due(const std::string &reason) {
    return {false, false, "not due: " + reason};
}

} // namespace

std::string size_text(std::uint64_t bytes) {
    static constexpr std::array<const char *, 3> units{"KiB", "MiB", "GiB"};
    constexpr std::uint64_t kib = 1024;
    if (bytes < kib) {
        return std::to_string(bytes) + " B";
    }
    std::size_t unit = 0;
    std::uint64_t scale = kib;
    // Stops at the last unit, so 5 TiB reads as 5120 GiB.
    while (unit + 1 < units.size() && bytes >= scale * kib) {
        scale *= kib;
        ++unit;
    }
    constexpr std::size_t room = 32; // "1023.9 GiB" and more
    std::array<char, room> buf{};
    if (bytes % scale == 0) {
        std::snprintf(buf.data(), buf.size(), "%llu %s",
                      static_cast<unsigned long long>(bytes / scale), units[unit]);
    } else {
        std::snprintf(buf.data(), buf.size(), "%.1f %s",
                      static_cast<double>(bytes) / static_cast<double>(scale), units[unit]);
    }
    return buf.data();
}

bool older_than_maxage(std::time_t mtime, int maxage_days, std::time_t now) {
    // Strictly older: at maxage 1, an age of 86400 s is still within it and 86401 s is not.
    return now - mtime > static_cast<std::time_t>(maxage_days) * day;
}

namespace {

Decision judge(const Policy &policy, std::uint64_t size, std::optional<std::time_t> last_rotated,
               std::time_t now, bool force) {
    if (size == 0 && !policy.ifempty) {
        return not_due("the log is empty (notifempty)");
    }
    if (force) {
        return due("forced");
    }
    if (policy.maxsize && size > *policy.maxsize) {
        return due(size_text(size) + " > maxsize " + size_text(*policy.maxsize));
    }
    if (policy.criterion == Criterion::size) {
        if (size >= policy.size) {
            return due(size_text(size) + " >= size " + size_text(policy.size));
        }
        return not_due(size_text(size) + " < size " + size_text(policy.size));
    }
    // Has to precede the reads of *last_rotated below.
    if (!last_rotated) {
        return not_due("no rotation recorded yet; " + interval_text(policy) + " counts from now");
    }
    if (*last_rotated > now) {
        return due("the last rotation is recorded in the future (was the clock set back?)");
    }
    struct tm last_local {};
    struct tm now_local {};
    // localtime_r returns null when the year does not fit in tm_year; there is then no date to
    // compare.
    if (localtime_r(&*last_rotated, &last_local) == nullptr ||
        localtime_r(&now, &now_local) == nullptr) {
        return due("the time of the last rotation cannot be read as a date");
    }
    const std::string ago = "rotated " + age_text(now - *last_rotated) + " ago, ";
    if (!interval_passed(policy, last_local, now_local)) {
        return not_due(ago + interval_text(policy));
    }
    // Tested only here, so minsize never holds back a forced rotation, one by maxsize or one by
    // size.
    if (policy.minsize && size < *policy.minsize) {
        return not_due(size_text(size) + " < minsize " + size_text(*policy.minsize) + ", though " +
                       ago + interval_text(policy));
    }
    return due(ago + interval_text(policy));
}

} // namespace

Decision decide(const Policy &policy, std::uint64_t size, std::optional<std::time_t> last_rotated,
                std::time_t now, bool force) {
    Decision decision = judge(policy, size, last_rotated, now, force);
    // Set after judge, so that each of its returns carries it; due and not_due leave it false.
    decision.start_clock = !last_rotated;
    return decision;
}

} // namespace rotate
