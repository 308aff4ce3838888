// A log's generations from a directory's names, and the steps of a rotation:
// numbered and dated, compressed now or one rotation later, in an olddir,
// with an extension kept last. No file system: the names are the input.

#include "rotate/generations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using rotate::Generation;
using rotate::Plan;
using rotate::Policy;
using Names = std::vector<std::string>;

namespace {

// Rows name themselves in the test's name; PrintTo shows a failing row by
// its name rather than its bytes.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row> &info) {
    // googletest appends this string to the test's name, so within a suite a row's name must be
    // unique and keep to letters, digits and underscores. The template needs a `name` field in the
    // row; FormatRow has none and so takes the default index names.
    return info.param.name;
}

// 2024-03-05 11:22:33 UTC.
constexpr std::time_t march_5 = 1709637753;
constexpr std::time_t day = 86400;

// Pins the time zone so that march_5 reads as 11:22:33 on 5 March on whatever machine runs the
// tests. The parameterized fixtures below derive from it to get the same clock.
class Generations : public ::testing::Test {
  protected:
    void SetUp() override {
        // The final 1 overwrites a TZ already in the environment, including the one
        // DateStampsInLocalTime leaves behind.
        setenv("TZ", "UTC0", 1);
        // The C library caches the zone; without this call localtime_r may go on using the old
        // one.
        tzset();
    }
};

// Keeps the order of gens, so comparing the result checks the sorting as well as the selection.
Names names_of(const std::vector<Generation> &gens) {
    Names names;
    for (const Generation &g : gens) {
        names.push_back(g.name);
    }
    return names;
}

// Each rename ends in a space, the last one too, so expected strings need that trailing space and
// an empty plan gives "". Joining in plan order makes the sequence part of the comparison.
std::string renames_of(const Plan &plan) {
    std::string text;
    for (const auto &r : plan.renames) {
        text += r.from + ">" + r.to + " ";
    }
    return text;
}

// A "!" after the target marks a compression that writes over an existing file, as in
// "app.log.2>app.log.2.gz! ".
std::string compressions_of(const Plan &plan) {
    std::string text;
    for (const auto &c : plan.compress) {
        text += c.from + ">" + c.to + (c.replaces ? "!" : "") + " ";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Which names are generations

struct FindRow {
    const char *name;
    const char *log;
    // Applied to a default Policy, so a row states just the settings in which it differs.
    std::function<void(Policy &)> policy;
    Names names;
    Names expected; // newest first
};

void PrintTo(const FindRow &row, std::ostream *os) {
    *os << row.name;
}

// Generations already brings in ::testing::Test, so the parameter comes through
// WithParamInterface. TestWithParam would add a second Test base and make its members ambiguous.
class Find : public Generations, public ::testing::WithParamInterface<FindRow> {};

TEST_P(Find, OnlyTheLogsOwnGenerationsNewestFirst) {
    const FindRow &row = GetParam();
    Policy policy;
    row.policy(policy);
    EXPECT_EQ(names_of(rotate::find_generations(row.log, row.names, policy)), row.expected);
}

const auto plain = [](Policy &) {};
// With no dateformat set, the stamp is a dash and eight digits, as in app.log-20240301. It has to
// be a real date: 20240229 passes in a leap year, while month 13 and seven or nine digits do not.
const auto dated = [](Policy &p) { p.dateext = true; };

// Numbers sort by value and not as text, so app.log.10.gz comes after app.log.3. Where a number
// exists in both forms, the plain file comes before the compressed one, as with app.log.2 and
// app.log.2.gz.
INSTANTIATE_TEST_SUITE_P(
    Rotate, Find,
    ::testing::Values(
        FindRow{"numbered",
                "app.log",
                plain,
                {"app.log", "app.log.3", "app.log.10.gz", "app.log.2.gz", "app.log.1", "app.log.2",
                 // Look-alikes: a temporary, a backup, a zero, a padded number,
                 // another log's generations, a dated name, a doubled extension.
                 "app.log.10.gz.tmp", "app.log.1.gz.bak", "app.log.0", "app.log.01",
                 "app.log.old.1", "app.logx.1", "other.log.1", "app.log-20240301",
                 "app.log.1.gz.gz", "app.log.", "app.log.1x", "app.log.1234567890"},
                {"app.log.1", "app.log.2", "app.log.2.gz", "app.log.3", "app.log.10.gz"}},
        // A log whose name is the start of another's: app's generations are
        // not app.log's, nor the other way round.
        FindRow{"prefix",
                "app",
                plain,
                {"app.1", "app.log.1", "app.log", "app.2.zst", "app.3.xz", "apple.1"},
                {"app.1", "app.2.zst", "app.3.xz"}},
        FindRow{"compressext",
                "app.log",
                [](Policy &p) {
                    p.compress = true;
                    // A custom suffix is recognised beside the built-in ones, so app.log.2.gz
                    // still counts after the setting changes. Case matters: app.log.3.Z is left
                    // out.
                    p.compressext = ".z";
                },
                {"app.log.1.z", "app.log.2.gz", "app.log.3.Z"},
                {"app.log.1.z", "app.log.2.gz"}},
        FindRow{"dated",
                "app.log",
                dated,
                {"app.log-20240301", "app.log-20240302.gz", "app.log-20240229.xz",
                 "app.log-20241301", "app.log-2024030", "app.log-202403011",
                 "app.log-20240303.gz.1", "app.log.1", "app.log-20240304.tmp", "app.log-x"},
                {"app.log-20240302.gz", "app.log-20240301", "app.log-20240229.xz"}},
        FindRow{"dated_format",
                "app.log",
                [](Policy &p) {
                    p.dateext = true;
                    // The whole format must match, so a name with the date alone is refused.
                    // Second 60 is accepted as a leap second, while hour 24 is not.
                    p.dateformat = ".%Y-%m-%d_%H%M%S";
                },
                {"app.log.2024-03-05_112233.gz", "app.log.2024-03-05_235960",
                 "app.log.2024-03-05_246000", "app.log.2024-03-05"},
                {"app.log.2024-03-05_235960", "app.log.2024-03-05_112233.gz"}},
        FindRow{"dated_epoch",
                "app.log",
                [](Policy &p) {
                    p.dateext = true;
                    // Epoch stamps sort by their value; the two valid ones are march_5 and exactly
                    // one day before it. No digits at all, or a letter after them, disqualifies a
                    // name.
                    p.dateformat = "-%s";
                },
                {"app.log-1709637753", "app.log-1709551353.gz", "app.log-", "app.log-17x"},
                {"app.log-1709637753", "app.log-1709551353.gz"}},
        FindRow{"extension",
                "my.log",
                [](Policy &p) { p.extension = ".log"; },
                {"my.1.log", "my.2.log.gz", "my.log.1", "my.3.log.zst", "my.4.txt", "my.log"},
                {"my.1.log", "my.2.log.gz", "my.3.log.zst"}},
        FindRow{"extension_dated",
                "my.log",
                [](Policy &p) {
                    // The stamp goes between the stem and the extension, and a compression suffix
                    // follows both: my-20240304.log.gz. With the extension set, my.log-20240303 no
                    // longer counts.
                    p.extension = ".log";
                    p.dateext = true;
                },
                {"my-20240305.log", "my-20240304.log.gz", "my.log-20240303"},
                {"my-20240305.log", "my-20240304.log.gz"}},
        // An extension the log's name does not end in changes nothing.
        FindRow{"extension_not_ending",
                "my.log",
                [](Policy &p) { p.extension = ".txt"; },
                {"my.log.1", "my.1.txt"},
                {"my.log.1"}}),
    row_name<FindRow>);

// ---------------------------------------------------------------------------
// The steps of a rotation

struct PlanRow {
    const char *name;
    std::function<void(Policy &)> policy;
    Names names;
    const char *remove;  // space-separated, in order
    const char *renames; // "from>to " each
    // The name the current log's content is to take, before any compression.
    const char *copy_to;
    const char *compress; // "from>to " each, ! when it replaces
    // Last and defaulted, so that rows can leave it out; keep_none is the one that sets it false.
    bool keep = true;
};

void PrintTo(const PlanRow &row, std::ostream *os) {
    *os << row.name;
}

class Steps : public Generations, public ::testing::WithParamInterface<PlanRow> {};

TEST_P(Steps, InTheOrderTheyMustHappen) {
    const PlanRow &row = GetParam();
    Policy policy;
    row.policy(policy);
    // plan_rotation gets the list as find_generations sorted it, so these rows exercise the two
    // together. Passing march_5 as the time makes the dated names predictable.
    const Plan plan = rotate::plan_rotation(
        "app.log", rotate::find_generations("app.log", row.names, policy), policy, march_5);
    // Stops here on an error, since comparing the steps of a refused plan would just bury the
    // reason.
    ASSERT_EQ(plan.error, "");
    std::string removed;
    for (const std::string &name : plan.remove) {
        removed += name + " ";
    }
    EXPECT_EQ(removed, row.remove);
    EXPECT_EQ(renames_of(plan), row.renames);
    EXPECT_EQ(plan.copy_to, row.copy_to);
    EXPECT_EQ(compressions_of(plan), row.compress);
    EXPECT_EQ(plan.keep, row.keep);
}

// Captures by value because the returned function runs inside the test, long after these
// parameters are gone. In the rows below a count of -1 removes nothing and 0 keeps no generation
// at all.
std::function<void(Policy &)> keeping(int count, bool compress, bool delay) {
    return [=](Policy &p) {
        p.rotate = count;
        p.compress = compress;
        p.delaycompress = delay;
    };
}

// Runs the numbered settings first and then switches to dated names, so the two kinds of row share
// one meaning of count.
std::function<void(Policy &)> dated_keeping(int count, bool compress, bool delay) {
    return [=](Policy &p) {
        keeping(count, compress, delay)(p);
        p.dateext = true;
    };
}

// The new generation counts towards the limit. Keeping 3 with .1 to .4 present removes .3 and .4,
// then moves .2 to .3 and .1 to .2, highest first so that a rename never lands on a file still
// waiting to move. Compressions use the names after the renames. Dated generations keep their
// names, so those rows have no renames: keeping 3 with three present just drops the oldest,
// 20240101, to make room for 20240305.
INSTANTIATE_TEST_SUITE_P(
    Rotate, Steps,
    ::testing::Values(
        PlanRow{"numbered_compress",
                keeping(3, true, false),
                {"app.log.1.gz", "app.log.2.gz", "app.log.3.gz", "app.log.4.gz"},
                "app.log.3.gz app.log.4.gz ",
                "app.log.2.gz>app.log.3.gz app.log.1.gz>app.log.2.gz ",
                "app.log.1",
                "app.log.1>app.log.1.gz "},
        // The newest stays uncompressed for a rotation; the one before is
        // compressed once it has moved up.
        PlanRow{"numbered_delaycompress",
                keeping(4, true, true),
                {"app.log.1", "app.log.2.gz", "app.log.3.gz"},
                "",
                "app.log.3.gz>app.log.4.gz app.log.2.gz>app.log.3.gz app.log.1>app.log.2 ",
                "app.log.1",
                "app.log.2>app.log.2.gz "},
        // Gaps stay gaps; everything beyond the count goes, not just the next.
        PlanRow{"numbered_gaps",
                keeping(3, false, false),
                {"app.log.1", "app.log.3", "app.log.5", "app.log.7"},
                "app.log.3 app.log.5 app.log.7 ",
                "app.log.1>app.log.2 ",
                "app.log.1",
                ""},
        PlanRow{"keep_all",
                keeping(-1, false, false),
                {"app.log.1", "app.log.2", "app.log.9"},
                "",
                "app.log.9>app.log.10 app.log.2>app.log.3 app.log.1>app.log.2 ",
                "app.log.1",
                ""},
        PlanRow{"keep_none",
                keeping(0, true, false),
                {"app.log.1.gz"},
                "app.log.1.gz ",
                "",
                "app.log.1",
                "",
                false},
        // A compression cut short left both forms: both move, and the
        // plain one is compressed over the partial one.
        PlanRow{"interrupted_compression",
                keeping(4, true, false),
                {"app.log.1", "app.log.1.gz"},
                "",
                "app.log.1.gz>app.log.2.gz app.log.1>app.log.2 ",
                "app.log.1",
                "app.log.1>app.log.1.gz app.log.2>app.log.2.gz! "},
        // Turning compression on compresses what was left plain.
        PlanRow{"compress_turned_on",
                keeping(5, true, false),
                {"app.log.1", "app.log.2"},
                "",
                "app.log.2>app.log.3 app.log.1>app.log.2 ",
                "app.log.1",
                "app.log.1>app.log.1.gz app.log.2>app.log.2.gz app.log.3>app.log.3.gz "},
        PlanRow{"dated",
                dated_keeping(3, false, false),
                {"app.log-20240101", "app.log-20240201", "app.log-20240301"},
                "app.log-20240101 ",
                "",
                "app.log-20240305",
                ""},
        PlanRow{"dated_delaycompress",
                dated_keeping(3, true, true),
                {"app.log-20240201", "app.log-20240101.gz", "app.log-20231201.gz"},
                "app.log-20231201.gz ",
                "",
                "app.log-20240305",
                "app.log-20240201>app.log-20240201.gz "},
        PlanRow{"dated_compress",
                dated_keeping(2, true, false),
                {"app.log-20240301.gz"},
                "",
                "",
                "app.log-20240305",
                "app.log-20240305>app.log-20240305.gz "},
        PlanRow{"dated_yesterday",
                [](Policy &p) {
                    p.dateext = true;
                    // Stamps with the day before the rotation, so march_5 gives 20240304.
                    p.dateyesterday = true;
                },
                {},
                "",
                "",
                "app.log-20240304",
                ""},
        PlanRow{"hourly_hour_ago",
                [](Policy &p) {
                    p.dateext = true;
                    // Hourly rotation adds the hour to the default stamp. Going back one hour from
                    // 11:22 gives 2024030510.
                    p.criterion = rotate::Criterion::hourly;
                    p.datehourago = true;
                },
                {},
                "",
                "",
                "app.log-2024030510",
                ""},
        PlanRow{"zstd",
                [](Policy &p) {
                    p.compress = true;
                    // The codec decides the suffix of new files only; the existing app.log.1.gz
                    // keeps .gz when it moves up.
                    p.codec = Codec::zstd;
                },
                {"app.log.1.gz"},
                "",
                "app.log.1.gz>app.log.2.gz ",
                "app.log.1",
                "app.log.1>app.log.1.zst "}),
    row_name<PlanRow>);

TEST_F(Generations, MaxageRemovesByMtimeWhereItIsKnown) {
    Policy policy;
    // High enough that the count removes nothing, which leaves age as the sole reason for a
    // removal.
    policy.rotate = 10;
    policy.maxage = 3;
    std::vector<Generation> gens =
        rotate::find_generations("app.log", {"app.log.1", "app.log.2", "app.log.3"}, policy);
    // The lines below index into gens, so a wrong size must end the test here.
    ASSERT_EQ(gens.size(), 3U);
    gens[0].mtime = march_5 - day;
    // Index 1 is app.log.2, as the list runs newest first. At three days and a minute it is just
    // past a maxage of 3 days, while app.log.1 is one day old and stays.
    gens[1].mtime = march_5 - 3 * day - 60;
    // gens[2]: not stat'ed, so never taken for old.
    const Plan plan = rotate::plan_rotation("app.log", gens, policy, march_5);
    EXPECT_EQ(plan.remove, Names{"app.log.2"});
    // The survivors still move up by one: app.log.3 becomes .4, and app.log.1 takes the name that
    // the removal freed.
    EXPECT_EQ(renames_of(plan), "app.log.3>app.log.4 app.log.1>app.log.2 ");
}

// The compressed form alone is enough to block the day's name, even though app.log-20240305 itself
// is free.
TEST_F(Generations, ADatedNameTakenAlreadyStopsTheRotation) {
    Policy policy;
    policy.dateext = true;
    policy.compress = true;
    const Plan plan = rotate::plan_rotation(
        "app.log", rotate::find_generations("app.log", {"app.log-20240305.gz"}, policy), policy,
        march_5);
    EXPECT_NE(plan.error.find("app.log-20240305.gz exists already"), std::string::npos)
        << plan.error;
    // A refused plan must not ask for a removal, or old generations would be lost for a rotation
    // that does not take place.
    EXPECT_TRUE(plan.copy_to.empty() && plan.remove.empty() && plan.compress.empty());
}

TEST_F(Generations, ExtensionStaysLast) {
    Policy policy;
    policy.extension = ".log";
    policy.compress = true;
    const Plan plan = rotate::plan_rotation(
        "my.log", rotate::find_generations("my.log", {"my.1.log.gz"}, policy), policy, march_5);
    // The number changes inside the name, between the stem "my" and ".log", while .gz stays
    // outside the extension.
    EXPECT_EQ(renames_of(plan), "my.1.log.gz>my.2.log.gz ");
    EXPECT_EQ(plan.copy_to, "my.1.log");
    EXPECT_EQ(compressions_of(plan), "my.1.log>my.1.log.gz ");
}

// Paths are worked out as text and no time is involved, so this test does without the fixture.
TEST(GenerationDir, OlddirIsRelativeToTheLogsDirectory) {
    Policy policy;
    EXPECT_EQ(rotate::generation_dir("/var/log/app.log", policy), "/var/log");
    // The parent of a file in the root is "/" and not an empty string.
    EXPECT_EQ(rotate::generation_dir("/app.log", policy), "/");
    // A bare file name stands for the current directory.
    EXPECT_EQ(rotate::generation_dir("app.log", policy), ".");
    policy.olddir = "old";
    EXPECT_EQ(rotate::generation_dir("/var/log/app.log", policy), "/var/log/old");
    // Joining onto the root must not double the slash.
    EXPECT_EQ(rotate::generation_dir("/app.log", policy), "/old");
    // An absolute olddir replaces the log's directory instead of being appended to it.
    policy.olddir = "/srv/archive";
    EXPECT_EQ(rotate::generation_dir("/var/log/app.log", policy), "/srv/archive");
}

// ---------------------------------------------------------------------------
// Date formats

struct FormatRow {
    const char *format;
    const char *error; // nullptr: valid; else a part of the reason
};

void PrintTo(const FormatRow &row, std::ostream *os) {
    *os << row.format;
}

class DateFormat : public Generations, public ::testing::WithParamInterface<FormatRow> {};

// A valid format goes through a round trip: the stamp written for march_5 must be recognised when
// read back. An invalid one has to give the expected reason.
TEST_P(DateFormat, OnlyNamesThatSortByTime) {
    const FormatRow &row = GetParam();
    // An empty string means the format is accepted.
    const std::string why = rotate::check_date_format(row.format);
    if (row.error == nullptr) {
        ASSERT_EQ(why, "");
        // What a valid format writes, find_generations reads back.
        Policy policy;
        policy.dateext = true;
        policy.dateformat = row.format;
        // For "-%Y%m%d" this gives app.log-20240305.
        const std::string name = "app.log" + rotate::date_stamp(row.format, march_5);
        const auto gens = rotate::find_generations("app.log", {name, name + ".gz"}, policy);
        // Both names carry the same stamp, so the plain one comes first. The parentheses stop the
        // macro from splitting its arguments at the comma inside the braces.
        EXPECT_EQ(names_of(gens), (Names{name, name + ".gz"}));
    } else {
        EXPECT_NE(why.find(row.error), std::string::npos) << row.format << ": " << why;
    }
}

// Fields must run from coarse to fine, starting at the year: "-%Y%d" fails for lack of the month
// between them. %s has no fixed width, so a digit or another field straight after it would blur
// where it ends, whereas "-%s.x" is fine. A format without a field, like "-old", would give each
// rotation the same name.
INSTANTIATE_TEST_SUITE_P(
    Rotate, DateFormat,
    ::testing::Values(FormatRow{"-%Y%m%d", nullptr}, FormatRow{"-%Y%m%d%H", nullptr},
                      FormatRow{"-%Y-%m-%d_%H:%M:%S", nullptr}, FormatRow{"-%s", nullptr},
                      FormatRow{"-%Y%m%d-%s", nullptr}, FormatRow{"-%s.x", nullptr},
                      FormatRow{"-%s%Y", "runs into"}, FormatRow{"-%s1", "runs into"},
                      FormatRow{".%Y-w%V", nullptr}, FormatRow{"%Y", nullptr},
                      FormatRow{"-%d%m%Y", "out of order"}, FormatRow{"-%Y%d", "out of order"},
                      FormatRow{"-%m%d", "out of order"}, FormatRow{"-%Y%V%d", "out of order"},
                      FormatRow{"-%Y%m%d%%", "%% is not one of"},
                      FormatRow{"-%Y%b", "%b is not one of"}, FormatRow{"-%Y%", "% is not one"},
                      FormatRow{"%Y/%m", "another directory"}, FormatRow{"-old", "same name"}));

TEST_F(Generations, DateStampsInLocalTime) {
    EXPECT_EQ(rotate::date_stamp("-%Y%m%d%H%M%S", march_5), "-20240305112233");
    EXPECT_EQ(rotate::date_stamp("-%s", march_5), "-1709637753");
    // %V is the ISO week; 5 March 2024 falls in week 10.
    EXPECT_EQ(rotate::date_stamp(".%Y-w%V", march_5), ".2024-w10");
    // POSIX counts zones west of Greenwich as positive, so JST-9 is nine hours ahead of UTC and
    // 11:22 becomes 20:22. SetUp puts UTC back for the next test on this fixture.
    setenv("TZ", "JST-9", 1);
    tzset();
    EXPECT_EQ(rotate::date_stamp("-%Y%m%d%H", march_5), "-2024030520");
}

} // namespace
