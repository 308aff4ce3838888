// When a log is due: each criterion across the boundaries of days, weeks,
// months and years, in local time, with `now` given (nothing sleeps). The
// expectations are what logrotate 3.21 decided for the same dates, run
// under faketime.

#include "rotate/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

using rotate::Criterion;
using rotate::Policy;

namespace {

// Rows name themselves in the test's name; PrintTo shows a failing row by
// its name rather than its bytes.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row> &info) {
    // GoogleTest needs a parameter's name to be non-empty and unique within its suite, so two rows
    // may not share one.
    return info.param.name;
}

// Local time in the zone the test set, from "YYYY-MM-DD HH:MM:SS".
std::time_t at(const char *text) {
    // Starts with every field zero, so a text that parses only in part still leaves no field
    // indeterminate.
    struct tm t {};
    if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec) != 6) {
        // ADD_FAILURE marks the test as failed but does not leave the function, so a bad text
        // still yields some time and the row runs on.
        ADD_FAILURE() << "bad time " << text;
    }
    // struct tm counts years from 1900 and months from 0, so "2024-03-05" is stored as year 124,
    // month 2, day 5.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // A negative value makes mktime work out from the zone's rules whether summer time applies. In
    // the berlin zone, 2024-03-30 23:30 is then read as winter time and 2024-03-31 23:00 as summer
    // time, 22 and a half hours apart; a fixed 0 would misread the second by an hour.
    t.tm_isdst = -1;
    return mktime(&t);
}

// POSIX zone rules need no time zone database: Central Europe, with summer
// time from the last Sunday of March to the last of October.
constexpr const char *utc = "UTC0";
// POSIX offsets count west of Greenwich as positive, so CET-1 is one hour ahead of UTC. The first
// change happens at 02:00, the default, and the second at 03:00 as the "/3" says.
constexpr const char *berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Changes the zone of the whole process, and it stays set for later tests. A test that depends on
// local time therefore sets its own zone rather than relying on the one before.
void use_zone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// One decision to check. The two fields with defaults come last so that a row can leave them out;
// a forced row must spell out its zone to reach the flag behind it.
struct ScheduleRow {
    const char *name;
    // Applied to a default Policy, so whatever it does not touch is tested at its default. The
    // plain weekly rows get their Sunday that way.
    std::function<void(Policy &)> policy;
    const char *last; // nullptr: never rotated
    const char *now;
    std::uint64_t size;
    bool due;
    // Matched anywhere in the reason, so a row can pin the whole wording or only the word that
    // matters, such as "daily".
    const char *reason; // a part of it
    const char *zone = utc;
    bool force = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type.
void PrintTo(const ScheduleRow &row, std::ostream *os) {
    *os << row.name;
}

class Schedule : public ::testing::TestWithParam<ScheduleRow> {};

TEST_P(Schedule, DecidesAsLogrotate) {
    const ScheduleRow &row = GetParam();
    // This has to come before the calls of at() below, which turn the row's texts into times by
    // the zone in force.
    use_zone(row.zone);
    Policy policy;
    row.policy(policy);
    // An absent time is kept apart from time 0, which is a valid moment in 1970, so "never
    // rotated" needs no special number.
    const std::optional<std::time_t> last =
        row.last == nullptr ? std::nullopt : std::optional<std::time_t>(at(row.last));
    const rotate::Decision d = rotate::decide(policy, row.size, last, at(row.now), row.force);
    EXPECT_EQ(d.due, row.due) << d.reason;
    EXPECT_NE(d.reason.find(row.reason), std::string::npos) << d.reason;
    // This holds whether or not the log is due: size_never_rotated is due and never_rotated is
    // not, yet both must ask for the clock to start. Conversely, a log with an entry must not,
    // even when that entry lies in the future.
    EXPECT_EQ(d.start_clock, row.last == nullptr) << "a log without an entry gets one";
}

const auto hourly = [](Policy &p) { p.criterion = Criterion::hourly; };
const auto daily = [](Policy &p) { p.criterion = Criterion::daily; };
const auto weekly = [](Policy &p) { p.criterion = Criterion::weekly; };
const auto monthly = [](Policy &p) { p.criterion = Criterion::monthly; };
const auto yearly = [](Policy &p) { p.criterion = Criterion::yearly; };
// Days 1 and 3 stand for Monday and Wednesday, while 7 is no weekday and gives "every 7 days".
// Dates are counted, not hours: from the 4th at 23:00 to the 11th at 00:01 is 6 days and an hour,
// yet seven dates, so due. The lambda copies the day because it outlives this call.
std::function<void(Policy &)> weekly_on(int day) {
    return [day](Policy &p) {
        p.criterion = Criterion::weekly;
        p.weekday = day;
    };
}
// The limit is in bytes and is reached at equality: 5120 is due against 5120, and 5119 is not. The
// reason shows an exact 5120 as "5 KiB" but 5119 as the rounded "5.0 KiB", so the two rows expect
// different texts.
std::function<void(Policy &)> by_size(std::uint64_t bytes) {
    return [bytes](Policy &p) {
        p.criterion = Criterion::size;
        p.size = bytes;
    };
}
// std::nullopt leaves a limit unset. The two differ at equality: 5120 bytes satisfy a minsize of
// 5120 but do not exceed a maxsize of 5120. When both are set, maxsize wins: 5000 bytes are over
// 1024 and so due, although they are under the minsize of 10240.
std::function<void(Policy &)> daily_with(std::optional<std::uint64_t> min,
                                         std::optional<std::uint64_t> max) {
    return [min, max](Policy &p) {
        p.criterion = Criterion::daily;
        p.minsize = min;
        p.maxsize = max;
    };
}

// March 2024: Sunday the 3rd, 10th, 17th; Monday the 4th, 11th.
INSTANTIATE_TEST_SUITE_P(
    Rotate, Schedule,
    ::testing::Values(
        // Daily: another date, whatever the hours between.
        ScheduleRow{"daily_past_midnight", daily, "2024-03-05 23:59:00", "2024-03-06 00:00:01", 10,
                    true, "due: rotated 1 min ago, daily"},
        ScheduleRow{"daily_same_date", daily, "2024-03-05 00:00:01", "2024-03-05 23:59:59", 10,
                    false, "not due: rotated 23 h ago, daily"},
        ScheduleRow{"daily_month_end", daily, "2024-02-29 23:00:00", "2024-03-01 00:10:00", 10,
                    true, "daily"},
        ScheduleRow{"daily_year_end", daily, "2023-12-31 23:59:59", "2024-01-01 00:00:00", 10, true,
                    "rotated 1 s ago"},
        // Hourly: another hour of the clock.
        ScheduleRow{"hourly_next_hour", hourly, "2024-03-05 10:59:00", "2024-03-05 11:00:01", 10,
                    true, "hourly"},
        ScheduleRow{"hourly_same_hour", hourly, "2024-03-05 10:00:00", "2024-03-05 10:59:59", 10,
                    false, "rotated 59 min ago, hourly"},
        ScheduleRow{"hourly_same_hour_next_day", hourly, "2024-03-05 10:30:00",
                    "2024-03-06 10:20:00", 10, true, "hourly"},
        // Weekly: on its weekday (Sunday by default) once, or after 7 dates.
        ScheduleRow{"weekly_saturday_to_sunday", weekly, "2024-03-09 10:00:00",
                    "2024-03-10 00:01:00", 10, true, "weekly on Sunday"},
        ScheduleRow{"weekly_same_sunday", weekly, "2024-03-10 00:00:00", "2024-03-10 23:00:00", 10,
                    false, "weekly on Sunday"},
        ScheduleRow{"weekly_monday_to_saturday", weekly, "2024-03-04 10:00:00",
                    "2024-03-09 23:00:00", 10, false, "rotated 5 d ago"},
        ScheduleRow{"weekly_seven_dates", weekly, "2024-03-04 23:00:00", "2024-03-11 00:01:00", 10,
                    true, "rotated 6 d ago"},
        ScheduleRow{"weekly_new_year_six_dates", weekly, "2023-12-31 10:00:00",
                    "2024-01-06 23:00:00", 10, false, "weekly"},
        // Passing the weekday between two runs does not count; being on it does.
        ScheduleRow{"weekly_wednesday_passed", weekly_on(3), "2024-03-05 01:00:00",
                    "2024-03-07 00:00:01", 10, false, "weekly on Wednesday"},
        ScheduleRow{"weekly_wednesday_reached", weekly_on(3), "2024-03-05 23:00:00",
                    "2024-03-06 00:00:01", 10, true, "weekly on Wednesday"},
        ScheduleRow{"weekly_monday_not_on_sunday", weekly_on(1), "2024-03-04 23:00:00",
                    "2024-03-10 23:59:00", 10, false, "weekly on Monday"},
        ScheduleRow{"every_7_days_six", weekly_on(7), "2024-03-04 23:00:00", "2024-03-10 23:59:00",
                    10, false, "every 7 days"},
        ScheduleRow{"every_7_days_seven", weekly_on(7), "2023-12-30 10:00:00",
                    "2024-01-06 00:00:01", 10, true, "every 7 days"},
        // Monthly and yearly: another month, another year.
        ScheduleRow{"monthly_next_month", monthly, "2024-03-31 23:00:00", "2024-04-01 00:01:00", 10,
                    true, "monthly"},
        ScheduleRow{"monthly_same_month", monthly, "2024-03-01 00:00:00", "2024-03-31 23:00:00", 10,
                    false, "rotated 30 d ago, monthly"},
        ScheduleRow{"monthly_same_month_next_year", monthly, "2023-03-15 00:00:00",
                    "2024-03-16 00:00:00", 10, true, "monthly"},
        ScheduleRow{"monthly_new_year", monthly, "2023-12-31 12:00:00", "2024-01-01 00:00:00", 10,
                    true, "monthly"},
        ScheduleRow{"yearly_new_year", yearly, "2023-12-31 23:00:00", "2024-01-01 00:01:00", 10,
                    true, "yearly"},
        ScheduleRow{"yearly_same_year", yearly, "2024-01-01 00:00:00", "2024-12-31 23:00:00", 10,
                    false, "yearly"},
        // Size: at least the size (logrotate's >=), at any time.
        ScheduleRow{"size_reached", by_size(5120), "2024-03-05 10:00:00", "2024-03-05 10:00:01",
                    5120, true, "due: 5 KiB >= size 5 KiB"},
        ScheduleRow{"size_short", by_size(5120), "2024-03-05 10:00:00", "2024-03-07 10:00:00", 5119,
                    false, "not due: 5.0 KiB < size 5 KiB"},
        ScheduleRow{"size_never_rotated", by_size(100 << 20), nullptr, "2024-03-05 10:00:00",
                    120 << 20, true, "due: 120 MiB >= size 100 MiB"},
        // maxsize: time or size; minsize: time and size.
        ScheduleRow{"maxsize_early", daily_with(std::nullopt, 1024), "2024-03-05 10:00:00",
                    "2024-03-05 11:00:00", 5000, true, "due: 4.9 KiB > maxsize 1 KiB"},
        ScheduleRow{"maxsize_exactly", daily_with(std::nullopt, 5120), "2024-03-05 10:00:00",
                    "2024-03-05 11:00:00", 5120, false, "daily"},
        ScheduleRow{"maxsize_over_minsize", daily_with(10240, 1024), "2024-03-05 10:00:00",
                    "2024-03-06 11:00:00", 5000, true, "maxsize"},
        ScheduleRow{"minsize_holds_back", daily_with(10240, std::nullopt), "2024-03-05 10:00:00",
                    "2024-03-06 11:00:00", 5000, false, "4.9 KiB < minsize 10 KiB, though"},
        ScheduleRow{"minsize_reached", daily_with(5120, std::nullopt), "2024-03-05 10:00:00",
                    "2024-03-06 11:00:00", 5120, true, "daily"},
        ScheduleRow{"minsize_waits_for_time", daily_with(1024, std::nullopt), "2024-03-05 10:00:00",
                    "2024-03-05 11:00:00", 5000, false, "daily"},
        // Empty logs, --force, and no or odd state.
        ScheduleRow{"notifempty", [](Policy &p) { p.ifempty = false; }, "2024-01-01 00:00:00",
                    "2024-03-05 10:00:00", 0, false, "empty (notifempty)"},
        ScheduleRow{"notifempty_beats_force", [](Policy &p) { p.ifempty = false; },
                    "2024-03-05 10:00:00", "2024-03-05 10:00:00", 0, false, "empty", utc, true},
        ScheduleRow{"ifempty", daily, "2024-03-05 10:00:00", "2024-03-06 10:00:00", 0, true,
                    "daily"},
        ScheduleRow{"force", daily_with(1 << 20, std::nullopt), "2024-03-05 10:00:00",
                    "2024-03-05 10:00:00", 1, true, "forced", utc, true},
        ScheduleRow{"never_rotated", weekly, nullptr, "2024-03-10 10:00:00", 1 << 30, false,
                    "no rotation recorded yet; weekly on Sunday counts from now"},
        ScheduleRow{"in_the_future", daily, "2024-03-13 00:00:00", "2024-03-06 23:00:00", 10, true,
                    "in the future"},
        // Summer time: dates, not 24-hour days, decide.
        ScheduleRow{"daily_short_day", daily, "2024-03-30 23:30:00", "2024-03-31 23:00:00", 10,
                    true, "rotated 22 h ago", berlin},
        ScheduleRow{"daily_long_day", daily, "2024-10-27 00:30:00", "2024-10-27 23:30:00", 10,
                    false, "rotated 1 d ago", berlin},
        ScheduleRow{"hourly_over_the_gap", hourly, "2024-03-31 01:30:00", "2024-03-31 03:10:00", 10,
                    true, "rotated 40 min ago", berlin}),
    row_name<ScheduleRow>);

TEST(Maxage, CountsWholeDaysOf24Hours) {
    // A fixed moment in seconds since the epoch, so unlike the rows above this test needs no zone.
    const std::time_t now = 1709636400; // 2024-03-05 11:00 UTC
    constexpr std::time_t day = 86400;
    EXPECT_FALSE(rotate::older_than_maxage(now - 3 * day + 60, 3, now));
    // Exactly three days is still within the limit; the comparison is strict. A minute less,
    // above, is kept as well, and a minute more, below, is too old without waiting for a fourth
    // day to complete.
    EXPECT_FALSE(rotate::older_than_maxage(now - 3 * day, 3, now));
    EXPECT_TRUE(rotate::older_than_maxage(now - 3 * day - 60, 3, now));
    EXPECT_TRUE(rotate::older_than_maxage(now - 1, 0, now)) << "maxage 0: anything past";
    // The age is negative here. Were it computed as an unsigned number it would wrap round to a
    // huge one, and the log would count as old.
    EXPECT_FALSE(rotate::older_than_maxage(now + day, 3, now)) << "a future mtime is not old";
}

} // namespace
