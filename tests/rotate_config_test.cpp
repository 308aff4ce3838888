// Reading copytrunc-rotate's configuration: every directive, globals and
// overrides, includes, quoting, scripts, the errors (file, line, directive),
// the snippets Debian itself ships, who may own what is read, and the
// expansion of a stanza's patterns. Files are real files in a scratch
// directory: the permission rows are about what is on the disk.

#include "rotate/config.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;
using rotate::Configuration;
using rotate::Criterion;
using rotate::Policy;

namespace {

// Rows name themselves in the test's name; PrintTo shows a failing row by
// its name rather than its bytes.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row> &info) {
    // gtest pastes this into the full test name, such as
    // Config/Directives.SetThePolicy/rotate_octal, so a row's name must be unique in its table and
    // hold only letters, digits and underscores.
    return info.param.name;
}

// Used both as a user id and as a group id. Several rows spell the number out in their text ("su
// 65534 65534", "is owned by uid 65534"), so the value here and those strings have to change
// together.
constexpr uid_t nobody = 65534;

// The suffix makes the right side a std::string, so the contents are compared and not two
// pointers. The match is exact: CI=1 or CI=TRUE counts as not being under CI, and the rows that
// need root are then skipped instead of failing.
bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && ci == "true"s;
}

// Rows that need root fail under CI, which runs as root, instead of
// skipping: a skip there would hide that they never ran.
#define NEED_ROOT(why)                                                                             \
    do {                                                                                           \
        if (geteuid() != 0) {                                                                      \
            if (in_ci()) {                                                                         \
                FAIL() << "not root: " << (why);                                                   \
            }                                                                                      \
            GTEST_SKIP() << "not root: " << (why);                                                 \
        }                                                                                          \
    } while (false)

// Joins the problems in the order they were found, one per line. No errors gives the empty string,
// which the permission test relies on as its sign of acceptance; elsewhere the text is what a
// failing assertion prints.
std::string errors_of(const Configuration &c) {
    std::string all;
    for (const auto &p : c.errors) {
        all += to_text(p) + "\n";
    }
    return all;
}

// The base fixture of the whole suite. gtest builds a new object for each test and for each row of
// a table, so every one starts with its own empty directory and nothing written by one row can be
// seen by the next.
class Config : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the path needs a writable buffer of its own;
        // `dir` is copied from it only after the call has succeeded.
        std::string tmpl = (fs::temp_directory_path() / "rotate-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir = tmpl;
        // uid 65534 must reach the files of the permission rows.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void TearDown() override {
        // Removes symbolic links themselves rather than what they point at, and takes the pipe and
        // the subdirectories some tests leave behind.
        fs::remove_all(dir);
    }

    // Writes a file under the scratch directory, creating its parent directories, and returns its
    // full path, ready to be passed to load_configuration or put into an include line. A file that
    // already exists is truncated and replaced, which lets one test write rotate.conf several
    // times.
    std::string write(const std::string &name, const std::string &text, mode_t mode = 0644) {
        const std::string path = dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        // The mode given here is provisional. open's mode is cut by the umask and ignored for a
        // file that already exists, so the fchmod below sets the exact bits: under umask 022,
        // asking open for 0664 would give 0644.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_NE(fd, -1) << path << ": " << std::strerror(errno);
        // The leading :: is needed: inside the fixture a plain write would find the member
        // function of that name, not the system call.
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(fchmod(fd, mode), 0);
        close(fd);
        return path;
    }

    // An existing directory is no error. The chmod makes the mode independent of the umask, which
    // matters because a directory writable by its group is refused when it is included: under
    // umask 002 a plain create would give 0775.
    std::string subdir(const std::string &name, mode_t mode = 0755) {
        const std::string path = dir + "/" + name;
        fs::create_directories(path);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // One file's configuration, read alone.
    Configuration parse(const std::string &text) {
        // The braces make a list of one path. The name is fixed, and the error and script tests
        // count on it when they expect a problem or a script to come from rotate.conf in `dir`.
        return rotate::load_configuration({write("rotate.conf", text)});
    }

    // The policy of the only stanza of a file.
    Policy only_policy(const std::string &text) {
        // The function returns a value, so it can use EXPECT but not ASSERT, which returns
        // nothing. A text that fails to parse therefore marks the test as failed and carries on;
        // the last line then hands back a default Policy rather than calling front() on an empty
        // vector.
        const Configuration c = parse(text);
        EXPECT_TRUE(c.errors.empty()) << errors_of(c);
        EXPECT_EQ(c.stanzas.size(), 1U) << text;
        return c.stanzas.empty() ? Policy{} : c.stanzas.front().policy;
    }

    // Absolute and without a trailing slash, so that dir + "/name" gives the same spelling that
    // the expected file names and messages are compared with.
    std::string dir;
};

// ---------------------------------------------------------------------------
// Every directive, one stanza each

struct DirectiveRow {
    // The row's part of the test name, and what PrintTo prints for it.
    const char *name;
    const char *body; // inside /var/log/app.log { ... }
    // A predicate rather than an expected Policy, because each row cares about a few fields and
    // leaves the others open. When it returns false, the report shows the body but not which part
    // of the condition failed.
    std::function<bool(const Policy &)> holds;
};

// gtest finds this through the argument's namespace, so it has to stay in the same namespace as
// the row type.
void PrintTo(const DirectiveRow &row, std::ostream *os) {
    *os << row.name;
}

// Config already derives from testing::Test, so the parameter is added with WithParamInterface;
// TestWithParam would bring in a second Test base.
class Directives : public Config, public ::testing::WithParamInterface<DirectiveRow> {};

TEST_P(Directives, SetThePolicy) {
    const DirectiveRow &row = GetParam();
    const Policy p = only_policy("/var/log/app.log {\n"s + row.body + "\n}\n");
    EXPECT_TRUE(row.holds(p)) << row.body;
}

// A policy straight from its member initializers, with no parsing, to compare against in the row
// for directives that are accepted without effect.
const Policy defaults{};

// Each row becomes a separate test. Rows with two opposite directives set a flag before clearing
// it, since a lone "nomissingok" would pass even if the directive did nothing.
INSTANTIATE_TEST_SUITE_P(
    Config, Directives,
    ::testing::Values(
        // The built-in defaults: Debian's logrotate.conf over logrotate's own.
        DirectiveRow{"defaults", "",
                     [](const Policy &p) {
                         // An empty stanza must end up with these values. The extension and level
                         // are asked for through functions, which supply gzip's .gz and 6 although
                         // neither compressext nor compressoptions was given.
                         return p.rotate == 4 && p.criterion == Criterion::weekly &&
                                p.weekday == 0 && p.ifempty && !p.missingok && !p.compress &&
                                !p.dateext && p.olddir.empty() && !p.su && !p.maxage &&
                                rotate::compressed_extension(p) == ".gz" &&
                                rotate::compression_level(p) == 6;
                     }},
        DirectiveRow{"rotate", "rotate 7", [](const Policy &p) { return p.rotate == 7; }},
        // Numbers are read as strtoul reads them, as logrotate does.
        DirectiveRow{"rotate_octal", "rotate 010", [](const Policy &p) { return p.rotate == 8; }},
        DirectiveRow{"rotate_hex", "rotate 0x10", [](const Policy &p) { return p.rotate == 16; }},
        DirectiveRow{"rotate_all", "rotate -1", [](const Policy &p) { return p.rotate == -1; }},
        DirectiveRow{"rotate_equals", "rotate = 3", [](const Policy &p) { return p.rotate == 3; }},
        DirectiveRow{"hourly", "hourly",
                     [](const Policy &p) { return p.criterion == Criterion::hourly; }},
        DirectiveRow{"daily", "daily",
                     [](const Policy &p) { return p.criterion == Criterion::daily; }},
        DirectiveRow{
            "weekly_day", "weekly 3",
            [](const Policy &p) { return p.criterion == Criterion::weekly && p.weekday == 3; }},
        DirectiveRow{"weekly_7", "weekly 7", [](const Policy &p) { return p.weekday == 7; }},
        DirectiveRow{"monthly", "monthly",
                     [](const Policy &p) { return p.criterion == Criterion::monthly; }},
        DirectiveRow{"yearly", "yearly",
                     [](const Policy &p) { return p.criterion == Criterion::yearly; }},
        DirectiveRow{
            "size_k", "size 100k",
            [](const Policy &p) { return p.criterion == Criterion::size && p.size == 102400; }},
        DirectiveRow{"size_bytes", "size=10", [](const Policy &p) { return p.size == 10; }},
        DirectiveRow{"size_G", "size 2G",
                     [](const Policy &p) { return p.size == 2ULL * 1024 * 1024 * 1024; }},
        // size and the intervals exclude each other: the last one named wins.
        DirectiveRow{
            "size_after_daily", "daily\nsize 1M",
            [](const Policy &p) { return p.criterion == Criterion::size && p.size == 1048576; }},
        DirectiveRow{"daily_after_size", "size 1M\ndaily",
                     [](const Policy &p) { return p.criterion == Criterion::daily; }},
        DirectiveRow{"minsize_maxsize", "daily\nminsize 1K\nmaxsize 5M",
                     [](const Policy &p) {
                         // Unlike size, the two limits leave the interval alone: the criterion is
                         // still daily. The units are powers of 1024, so 1K is 1024 and 5M is
                         // 5242880.
                         return p.criterion == Criterion::daily && p.minsize == 1024U &&
                                p.maxsize == 5U * 1048576;
                     }},
        DirectiveRow{"maxage", "maxage 30", [](const Policy &p) { return p.maxage == 30; }},
        DirectiveRow{"missingok", "missingok", [](const Policy &p) { return p.missingok; }},
        DirectiveRow{"nomissingok", "missingok\nnomissingok",
                     [](const Policy &p) { return !p.missingok; }},
        DirectiveRow{"notifempty", "notifempty", [](const Policy &p) { return !p.ifempty; }},
        DirectiveRow{"ifempty", "notifempty\nifempty", [](const Policy &p) { return p.ifempty; }},
        DirectiveRow{"compress", "compress\ndelaycompress",
                     [](const Policy &p) { return p.compress && p.delaycompress; }},
        DirectiveRow{"nocompress", "compress\nnocompress\ndelaycompress\nnodelaycompress",
                     [](const Policy &p) { return !p.compress && !p.delaycompress; }},
        DirectiveRow{"compresscmd_zstd", "compress\ncompresscmd /usr/bin/zstd\ncompressoptions -19",
                     [](const Policy &p) {
                         // The codec is recognised from the last part of the path, and the
                         // extension follows it without a compressext. The option's dash is a dash
                         // and not a sign: -19 gives level 19.
                         return p.codec == Codec::zstd &&
                                rotate::compressed_extension(p) == ".zst" &&
                                rotate::compression_level(p) == 19;
                     }},
        DirectiveRow{"compresscmd_bare_xz", "compresscmd xz\ncompressoptions --best",
                     [](const Policy &p) {
                         // A bare command name is accepted as well as an absolute path. What
                         // --best means depends on the codec: 9 here for xz, but 19 for zstd in
                         // the next row, where the option even comes before the codec, so it
                         // cannot be settled for good when it is read.
                         return p.codec == Codec::xz && rotate::compression_level(p) == 9 &&
                                rotate::compressed_extension(p) == ".xz";
                     }},
        DirectiveRow{"level_before_codec", "compressoptions --best\ncompresscmd zstd",
                     [](const Policy &p) { return p.level == 19; }},
        DirectiveRow{"compresscmd_bin_gzip", "compresscmd /bin/gzip\ncompressoptions -1",
                     [](const Policy &p) { return p.codec == Codec::gzip && p.level == 1; }},
        DirectiveRow{"compressext", "compressext .z",
                     [](const Policy &p) { return rotate::compressed_extension(p) == ".z"; }},
        DirectiveRow{"dateext", "dateext\ndateformat -%Y-%m-%d_%H%M%S\ndateyesterday",
                     [](const Policy &p) {
                         // The format is stored with its specifiers unexpanded; shifting the date
                         // by a day is a separate flag and does not alter the text.
                         return p.dateext && p.dateformat == "-%Y-%m-%d_%H%M%S" && p.dateyesterday;
                     }},
        DirectiveRow{
            "dateext_hourly_default", "hourly\ndateext\ndatehourago",
            [](const Policy &p) { return rotate::date_format(p) == "-%Y%m%d%H" && p.datehourago; }},
        DirectiveRow{
            "nodateext", "dateext\nnodateext",
            [](const Policy &p) { return !p.dateext && rotate::date_format(p) == "-%Y%m%d"; }},
        DirectiveRow{"extension", "extension .log",
                     [](const Policy &p) { return p.extension == ".log"; }},
        DirectiveRow{"olddir", "olddir \"/var/log/old logs\"",
                     [](const Policy &p) { return p.olddir == "/var/log/old logs"; }},
        DirectiveRow{"noolddir", "olddir old\nnoolddir",
                     [](const Policy &p) { return p.olddir.empty(); }},
        DirectiveRow{"su_names", "su root root",
                     [](const Policy &p) {
                         // Names are looked up while the file is being read, so the policy already
                         // carries numeric ids beside the user's name. The next row gives the ids
                         // as numbers and gets them back unchanged.
                         return p.su && p.su->user == "root" && p.su->uid == 0 && p.su->gid == 0;
                     }},
        DirectiveRow{
            "su_numbers", "su 65534 65534",
            [](const Policy &p) { return p.su && p.su->uid == nobody && p.su->gid == nobody; }},
        DirectiveRow{"sharedscripts", "sharedscripts",
                     [](const Policy &p) { return p.sharedscripts; }},
        DirectiveRow{"nosharedscripts", "sharedscripts\nnosharedscripts",
                     [](const Policy &p) { return !p.sharedscripts; }},
        DirectiveRow{"hardlinks", "allowhardlink\nignoreduplicates",
                     [](const Policy &p) { return p.allowhardlink && p.ignoreduplicates; }},
        // Accepted, asking for nothing this program does otherwise.
        DirectiveRow{"accepted",
                     "copytruncate\ncreate 0640 root adm\ncreate\ncreate root root\nnocreate\n"
                     "nomail\nnoshred\nnocopy\nnorenamecopy\nnocreateolddir\nuncompresscmd gunzip",
                     [](const Policy &p) {
                         // Most of this row's work is done in only_policy, which fails on any
                         // parse error. What remains checks that create, nocopy and the rest left
                         // the count, the compression and ifempty at their defaults.
                         return p.rotate == defaults.rotate && !p.compress && p.ifempty;
                     }}),
    row_name<DirectiveRow>);

// ---------------------------------------------------------------------------
// Errors: file, line and directive, and nothing of the file kept

struct ErrorRow {
    const char *name;
    const char *text; // the whole file
    // Where the problem is reported, which is not always where the text ends: a stanza that is
    // never closed is reported at its opening line, and a script without an endscript at the line
    // of its keyword.
    int line;
    // Empty when the problem lies in the paths or the braces and not in a directive.
    const char *directive;
    const char *message;   // a part of it
    // With a default, so that only a row whose first mistake leads to others has to give it: the
    // unclosed quote in open_quote is expected to yield three.
    std::size_t count = 1; // errors in all: the first one's consequences may follow it
};

void PrintTo(const ErrorRow &row, std::ostream *os) {
    *os << row.name;
}

class Errors : public Config, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(Errors, NameFileLineAndDirective) {
    const ErrorRow &row = GetParam();
    const Configuration c = parse(row.text);
    // An ASSERT, because the next line takes the first error and would be undefined on an empty
    // list.
    ASSERT_EQ(c.errors.size(), row.count) << errors_of(c);
    const rotate::Problem &p = c.errors.front();
    EXPECT_EQ(p.file, dir + "/rotate.conf");
    EXPECT_EQ(p.line, row.line) << to_text(p);
    EXPECT_EQ(p.directive, row.directive) << to_text(p);
    EXPECT_NE(p.message.find(row.message), std::string::npos) << to_text(p);
    EXPECT_TRUE(c.stanzas.empty()) << "a file with an error rotates nothing";
    // The file is listed once however many errors it has, as open_quote shows with its three.
    EXPECT_EQ(c.failed_files, std::vector<std::string>{dir + "/rotate.conf"});
}

INSTANTIATE_TEST_SUITE_P(
    Config, Errors,
    ::testing::Values(
        // What this program will not do.
        ErrorRow{"copy", "/var/log/a {\ncopy\n}\n", 2, "copy", "copytruncate"},
        ErrorRow{"nocopytruncate", "/var/log/a {\nnocopytruncate\n}\n", 2, "nocopytruncate",
                 "copytruncate"},
        ErrorRow{"renamecopy", "/var/log/a {\nrenamecopy\n}\n", 2, "renamecopy", "renam"},
        ErrorRow{"mail", "/var/log/a {\n  mail root@example.org\n}\n", 2, "mail", "mailed"},
        ErrorRow{"mailfirst", "mailfirst\n/var/log/a {\n}\n", 1, "mailfirst", "mailed"},
        ErrorRow{"maillast", "/var/log/a {\nmaillast\n}\n", 2, "maillast", "mailed"},
        ErrorRow{"shred", "/var/log/a {\nshred\n}\n", 2, "shred", "shredded"},
        ErrorRow{"unknown", "/var/log/a {\nfrobnicate 3\n}\n", 2, "frobnicate", "unknown"},
        ErrorRow{"case", "/var/log/a {\nROTATE 3\n}\n", 2, "ROTATE", "unknown"},
        // Bad values.
        ErrorRow{"bad_count", "/var/log/a {\nrotate many\n}\n", 2, "rotate", "bad count"},
        ErrorRow{"negative_count", "/var/log/a {\nrotate -2\n}\n", 2, "rotate", "bad count"},
        ErrorRow{"trailing_comment", "/var/log/a {\nrotate 4 # weeks\n}\n", 2, "rotate",
                 "one argument"},
        ErrorRow{"no_count", "/var/log/a {\nrotate\n}\n", 2, "rotate", "needs an argument"},
        ErrorRow{"fraction", "/var/log/a {\nsize 1.5M\n}\n", 2, "size", "bad size"},
        ErrorRow{"unit", "/var/log/a {\nsize 10kb\n}\n", 2, "size", "k, M or G"},
        ErrorRow{"overflow", "/var/log/a {\nmaxsize 99999999999999G\n}\n", 2, "maxsize", "too big"},
        ErrorRow{"weekday", "/var/log/a {\nweekly 8\n}\n", 2, "weekly", "weekday"},
        ErrorRow{"flag_argument", "/var/log/a {\ndaily 3\n}\n", 2, "daily", "no argument"},
        ErrorRow{"maxage", "/var/log/a {\nmaxage -1\n}\n", 2, "maxage", "bad number"},
        ErrorRow{"compresscmd", "/var/log/a {\ncompresscmd bzip2\n}\n", 2, "compresscmd",
                 "only gzip, zstd or xz"},
        ErrorRow{"compresscmd_relative", "/var/log/a {\ncompresscmd bin/gzip\n}\n", 2,
                 "compresscmd", "absolute"},
        ErrorRow{"compressoptions", "/var/log/a {\ncompressoptions \"-9 -n\"\n}\n", 2,
                 "compressoptions", "only a compression level"},
        ErrorRow{"compressoptions_two", "/var/log/a {\ncompressoptions -9 -n\n}\n", 2,
                 "compressoptions", "one option"},
        // A level is judged by the codec the stanza ends with, at its }.
        ErrorRow{"level", "/var/log/a {\ncompressoptions -12\n}\n", 3, "compressoptions",
                 "-12 is not one of gzip's levels (1 to 9)"},
        ErrorRow{"level_then_codec", "compressoptions -19\n/var/log/a {\ncompresscmd xz\n}\n", 4,
                 "compressoptions", "xz's levels (0 to 9)"},
        ErrorRow{"unsorted_date", "/var/log/a {\ndateformat -%d%m%Y\n}\n", 2, "dateformat",
                 "sort by time"},
        ErrorRow{"date_specifier", "/var/log/a {\ndateformat -%Y%b\n}\n", 2, "dateformat",
                 "%b is not one of"},
        ErrorRow{"date_slash", "/var/log/a {\ndateformat %Y/%m\n}\n", 2, "dateformat",
                 "another directory"},
        ErrorRow{"date_constant", "/var/log/a {\ndateformat -old\n}\n", 2, "dateformat",
                 "same name"},
        ErrorRow{"su_one", "/var/log/a {\nsu root\n}\n", 2, "su", "a user and a group"},
        ErrorRow{"su_user", "/var/log/a {\nsu no-such-user-here root\n}\n", 2, "su",
                 "unknown user 'no-such-user-here'"},
        ErrorRow{"su_group", "/var/log/a {\nsu root no-such-group-here\n}\n", 2, "su",
                 "unknown group"},
        ErrorRow{"create_mode", "/var/log/a {\ncreate 0999 root root\n}\n", 2, "create",
                 "bad mode"},
        ErrorRow{"create_user", "/var/log/a {\ncreate 0640 no-such-user-here adm\n}\n", 2, "create",
                 "unknown user"},
        ErrorRow{"extension_slash", "/var/log/a {\nextension a/b\n}\n", 2, "extension", "/"},
        // The shape of the file.
        ErrorRow{"no_endscript", "/var/log/a {\n  postrotate\n    kill -HUP 1\n}\n", 2,
                 "postrotate", "no endscript"},
        ErrorRow{"endscript_alone", "/var/log/a {\nendscript\n}\n", 2, "endscript", "no script"},
        ErrorRow{"endscript_text", "/var/log/a {\npostrotate\n:\nendscript now\n}\n", 4,
                 "endscript", "text after endscript"},
        ErrorRow{"script_outside", "prerotate\n  echo\nendscript\n/var/log/a {\n}\n", 1,
                 "prerotate", "inside a log's { }"},
        ErrorRow{"unclosed", "/var/log/a {\n  daily\n", 1, "", "never closed"},
        ErrorRow{"stray_close", "daily\n}\n", 2, "", "no { before it"},
        ErrorRow{"no_path", "{\n  daily\n}\n", 1, "", "no log path"},
        ErrorRow{"no_brace", "/var/log/a\n/var/log/b\n", 1, "", "no { after them"},
        ErrorRow{"nested", "/var/log/a {\n  /var/log/b {\n}\n", 2, "", "inside another's"},
        ErrorRow{"brace_inside", "/var/log/a {\n{\n}\n", 2, "", "a { inside"},
        ErrorRow{"after_close", "/var/log/a {\n} /var/log/b {\n", 2, "", "text after }"},
        ErrorRow{"close_on_directive", "/var/log/a {\n  rotate 2 }\n", 2, "rotate",
                 "a line of its own"},
        ErrorRow{"relative_path", "\"var/log/a\" {\n}\n", 1, "", "not an absolute path"},
        ErrorRow{"directive_in_paths", "/var/log/a\ndaily\n{\n}\n", 2, "",
                 "'daily' is not an absolute path"},
        ErrorRow{"open_quote", "\"/var/log/a {\n}\n", 1, "", "\" is not closed", 3},
        ErrorRow{"include_inside", "/var/log/a {\n  include /etc\n}\n", 2, "include",
                 "not allowed inside"},
        ErrorRow{"tabooext_inside", "/var/log/a {\n  tabooext .x\n}\n", 2, "tabooext",
                 "not allowed inside"},
        ErrorRow{"include_relative", "include rotate.d\n", 1, "include", "not an absolute path"},
        ErrorRow{"include_missing", "include /nonexistent/rotate.d\n/var/log/a {\n}\n", 1,
                 "include", "No such file"},
        // Two stanzas naming one path: logrotate's duplicate log entry.
        ErrorRow{"duplicate", "/var/log/a {\n}\n\n/var/log/b /var/log/a {\n}\n", 4, "",
                 "duplicate log entry for /var/log/a"},
        ErrorRow{"duplicate_in_one", "/var/log/a /var/log/a {\n}\n", 1, "", "duplicate log entry"}),
    row_name<ErrorRow>);

TEST_F(Config, CollectsEveryErrorOfAFileAndKeepsTheOtherFiles) {
    // Counting from 1, the mail line is 4, the bad size 7 and the unknown word 8. The mistakes are
    // spread over two stanzas to show that parsing goes on after an error and after the stanza it
    // is in.
    const std::string bad = write("bad.conf", "compress\n"
                                              "/var/log/one {\n"
                                              "    rotate 5\n"
                                              "    mail root\n"
                                              "}\n"
                                              "/var/log/two {\n"
                                              "    size 1x\n"
                                              "    frobnicate\n"
                                              "}\n");
    // Listed after the bad file on purpose, so that the last check can see the compress of the bad
    // file's first line still in force here.
    const std::string good = write("good.conf", "/var/log/three {\n    daily\n}\n");
    const Configuration c = rotate::load_configuration({bad, good});

    ASSERT_EQ(c.errors.size(), 3U) << errors_of(c);
    // The one place where a whole message is compared, which fixes the layout file:line:
    // directive: message. The other errors are checked by their fields.
    EXPECT_EQ(to_text(c.errors[0]), bad + ":4: mail: logs are not mailed here (a preremove "
                                          "script can do it)");
    EXPECT_EQ(c.errors[1].line, 7);
    EXPECT_EQ(c.errors[1].directive, "size");
    EXPECT_EQ(c.errors[2].line, 8);
    EXPECT_EQ(c.errors[2].directive, "frobnicate");
    // One entry for three errors. The stanza for /var/log/one and the one for /var/log/two are
    // both lost.
    EXPECT_EQ(c.failed_files, std::vector<std::string>{bad});
    ASSERT_EQ(c.stanzas.size(), 1U) << "only the good file's stanza";
    EXPECT_EQ(c.stanzas[0].patterns, std::vector<std::string>{"/var/log/three"});
    EXPECT_EQ(c.stanzas[0].file, good);
    // Lines start again at 1 in each file; they do not run on from the file read before.
    EXPECT_EQ(c.stanzas[0].line, 1);
    // The bad file's valid global still holds for what follows it.
    EXPECT_TRUE(c.stanzas[0].policy.compress);
}

TEST_F(Config, GlobalsSetDefaultsForLaterStanzasOnly) {
    // A stanza starts from the globals as they stand when it is reached, and its own directives
    // stay inside it. So a has 2 and no compression, while b, further down, is back at 10 with
    // compression and also gets the daily that was read in between.
    const std::string first = write("first.conf", "rotate 10\n"
                                                  "compress\n"
                                                  "/var/log/a {\n"
                                                  "    nocompress\n"
                                                  "    rotate 2\n"
                                                  "}\n"
                                                  "daily\n"
                                                  "/var/log/b {\n"
                                                  "}\n");
    // Settings carry from one file to the next, as logrotate's do.
    const std::string second = write("second.conf", "/var/log/c {\n    weekly 2\n}\n");
    const Configuration c = rotate::load_configuration({first, second});
    ASSERT_TRUE(c.errors.empty()) << errors_of(c);
    ASSERT_EQ(c.stanzas.size(), 3U);
    const Policy &a = c.stanzas[0].policy;
    const Policy &b = c.stanzas[1].policy;
    // Named cc because c is the configuration.
    const Policy &cc = c.stanzas[2].policy;
    EXPECT_EQ(a.rotate, 2);
    EXPECT_FALSE(a.compress);
    EXPECT_EQ(a.criterion, Criterion::weekly) << "daily came after a's stanza";
    EXPECT_EQ(b.rotate, 10);
    EXPECT_TRUE(b.compress);
    EXPECT_EQ(b.criterion, Criterion::daily);
    EXPECT_EQ(cc.rotate, 10);
    EXPECT_TRUE(cc.compress);
    // The daily left over from the first file is replaced by the stanza's own weekly 2, while the
    // count of 10 and the compression, which it does not mention, come through.
    EXPECT_EQ(cc.criterion, Criterion::weekly);
    EXPECT_EQ(cc.weekday, 2);
}

// ---------------------------------------------------------------------------
// Paths, quoting, scripts

TEST_F(Config, PathsAreUnquotedAsAShellWouldAndMaySpanLines) {
    const Configuration c = parse("\"/var/log/a b.log\" '/var/log/c.log' /var/log/d\\ e.log\n"
                                  "  # a comment among the paths\n"
                                  "\n"
                                  "\"/var/log/\\\"q\\\".log\" /var/log/x\\\\y.log "
                                  "/var/log/g\"h\".log '/var/log/it'\\''s.log'\n"
                                  "/var/log/*.log ~/log/*.log\n"
                                  "{ daily\n"
                                  "}\n"
                                  "/var/log/empty {}\n");
    ASSERT_TRUE(c.errors.empty()) << errors_of(c);
    ASSERT_EQ(c.stanzas.size(), 2U);
    // Quotes may start in the middle of a word, as in g"h".log, and '\'' closes the quoted part,
    // adds a quote and opens it again, giving it's. The asterisk and the tilde are kept as they
    // are: they are resolved later, by rotate::expand.
    EXPECT_EQ(
        c.stanzas[0].patterns,
        (std::vector<std::string>{"/var/log/a b.log", "/var/log/c.log", "/var/log/d e.log",
                                  "/var/log/\"q\".log", "/var/log/x\\y.log", "/var/log/gh.log",
                                  "/var/log/it's.log", "/var/log/*.log", "~/log/*.log"}));
    // A stanza's line is that of its first path, not of the { five lines further down.
    EXPECT_EQ(c.stanzas[0].line, 1);
    EXPECT_EQ(c.stanzas[0].policy.criterion, Criterion::daily) << "a directive after the {";
    // An empty body may be closed on the line that opens it.
    EXPECT_EQ(c.stanzas[1].patterns, std::vector<std::string>{"/var/log/empty"});
    EXPECT_EQ(c.stanzas[1].line, 8);
}

TEST_F(Config, ScriptsAreKeptVerbatimWithWhereTheyStart) {
    // The scripts hold an unbalanced '}' and lines starting with #, which would close the stanza
    // or be dropped if they were read as configuration. Inside a script, the endscript line is
    // what ends it.
    const std::string text =
        "/var/log/app.log {\n"
        "    # braces in a script are the shell's, not stanzas\n"
        "    postrotate\n"
        "        if [ -f /run/app.pid ]; then { kill -HUP $(cat /run/app.pid); }; fi\n"
        "        echo '}' >/dev/null\n"
        "\n"
        "        # a shell comment\n"
        "    endscript\n"
        "    prerotate\n"
        "    endscript\n"
        "    firstaction\n"
        "\tlogger first\n"
        "\tendscript\n"
        "    lastaction\n"
        "logger last\n"
        "endscript\n"
        "    preremove\n"
        "        logger \"removing $1\"\n"
        "    endscript\n"
        "}\n";
    // Also checks that there is exactly one stanza and no error, which would not be so if a brace
    // in a script had been taken for the stanza's.
    const Policy p = only_policy(text);
    const std::string file = dir + "/rotate.conf";
    // Indentation, the blank line and the shell comment are all kept, while the keyword and
    // endscript lines are not. Keeping blank lines means a line number in the shell's own messages
    // can be added to the script's starting line.
    EXPECT_EQ(p.postrotate.text,
              "        if [ -f /run/app.pid ]; then { kill -HUP $(cat /run/app.pid); }; fi\n"
              "        echo '}' >/dev/null\n"
              "\n"
              "        # a shell comment\n");
    EXPECT_EQ(p.postrotate.file, file);
    EXPECT_EQ(p.postrotate.line, 4);
    EXPECT_EQ(p.prerotate.text, "");
    // The script has no text, so its line is that of the endscript. A line number is what tells an
    // empty script from one that was not given.
    EXPECT_EQ(p.prerotate.line, 10) << "an empty script is still there";
    EXPECT_EQ(p.firstaction.text, "\tlogger first\n");
    EXPECT_EQ(p.lastaction.text, "logger last\n");
    EXPECT_EQ(p.lastaction.line, 15);
    EXPECT_EQ(p.preremove.text, "        logger \"removing $1\"\n");
}

// ---------------------------------------------------------------------------
// Debian 12's own snippets, as its packages ship them

// nginx-common 1.22.1-9+deb12u12, /etc/logrotate.d/nginx.
constexpr const char *debian_nginx = "/var/log/nginx/*.log {\n"
                                     "\tdaily\n"
                                     "\tmissingok\n"
                                     "\trotate 14\n"
                                     "\tcompress\n"
                                     "\tdelaycompress\n"
                                     "\tnotifempty\n"
                                     "\tcreate 0640 www-data adm\n"
                                     "\tsharedscripts\n"
                                     "\tprerotate\n"
                                     "\t\tif [ -d /etc/logrotate.d/httpd-prerotate ]; then \\\n"
                                     "\t\t\trun-parts /etc/logrotate.d/httpd-prerotate; \\\n"
                                     "\t\tfi \\\n"
                                     "\tendscript\n"
                                     "\tpostrotate\n"
                                     "\t\tinvoke-rc.d nginx rotate >/dev/null 2>&1\n"
                                     "\tendscript\n"
                                     "}\n";

// rsyslog 8.2302.0-1+deb12u2, /etc/logrotate.d/rsyslog.
constexpr const char *debian_rsyslog = "/var/log/syslog\n"
                                       "/var/log/mail.log\n"
                                       "/var/log/kern.log\n"
                                       "/var/log/auth.log\n"
                                       "/var/log/user.log\n"
                                       "/var/log/cron.log\n"
                                       "{\n"
                                       "\trotate 4\n"
                                       "\tweekly\n"
                                       "\tmissingok\n"
                                       "\tnotifempty\n"
                                       "\tcompress\n"
                                       "\tdelaycompress\n"
                                       "\tsharedscripts\n"
                                       "\tpostrotate\n"
                                       "\t\t/usr/lib/rsyslog/rsyslog-rotate\n"
                                       "\tendscript\n"
                                       "}\n";

// logrotate 3.21.0-1, /etc/logrotate.d/wtmp.
constexpr const char *debian_wtmp = "# no packages own wtmp -- we'll rotate it here\n"
                                    "/var/log/wtmp {\n"
                                    "    missingok\n"
                                    "    monthly\n"
                                    "    create 0664 root utmp\n"
                                    "    minsize 1M\n"
                                    "    rotate 1\n"
                                    "}\n";

// logrotate 3.21.0-1, /etc/logrotate.conf, with its include pointed at the
// snippets' directory here.
std::string debian_logrotate_conf(const std::string &snippets) {
    // The path goes in without quotes, so it must contain no blanks. The globals stand above the
    // include, hence they are in force when the snippets are read.
    return "# see \"man logrotate\" for details\n"
           "\n"
           "# global options do not affect preceding include directives\n"
           "\n"
           "# rotate log files weekly\n"
           "weekly\n"
           "\n"
           "# keep 4 weeks worth of backlogs\n"
           "rotate 4\n"
           "\n"
           "# create new (empty) log files after rotating old ones\n"
           "create\n"
           "\n"
           "# use date as a suffix of the rotated file\n"
           "#dateext\n"
           "\n"
           "# uncomment this if you want your log files compressed\n"
           "#compress\n"
           "\n"
           "# packages drop log rotation information into this directory\n"
           "include " +
           snippets +
           "\n"
           "\n"
           "# system-specific logs may also be configured here.\n";
}

TEST_F(Config, DebianSnippetsParseAsWritten) {
    // Made here and not left to write(), which would create it with whatever mode the umask gives
    // and could leave it writable by its group.
    subdir("logrotate.d");
    write("logrotate.d/nginx", debian_nginx);
    write("logrotate.d/rsyslog", debian_rsyslog);
    write("logrotate.d/wtmp", debian_wtmp);
    const std::string conf = write("logrotate.conf", debian_logrotate_conf(dir + "/logrotate.d"));
    // The main file alone is passed; the three snippets are reached through its include line,
    // sorted by name, which is the order the indexes below depend on.
    const Configuration c = rotate::load_configuration({conf});
    ASSERT_TRUE(c.errors.empty()) << errors_of(c);
    ASSERT_EQ(c.stanzas.size(), 3U);

    const rotate::Stanza &nginx = c.stanzas[0];
    EXPECT_EQ(nginx.patterns, std::vector<std::string>{"/var/log/nginx/*.log"});
    EXPECT_EQ(nginx.file, dir + "/logrotate.d/nginx");
    EXPECT_EQ(nginx.policy.criterion, Criterion::daily);
    EXPECT_EQ(nginx.policy.rotate, 14);
    EXPECT_TRUE(nginx.policy.missingok && nginx.policy.compress && nginx.policy.delaycompress &&
                !nginx.policy.ifempty && nginx.policy.sharedscripts);
    // A backslash at the end of a line is left for the shell: the lines are neither joined nor
    // trimmed, even where the last one is followed directly by endscript.
    EXPECT_EQ(nginx.policy.prerotate.text,
              "\t\tif [ -d /etc/logrotate.d/httpd-prerotate ]; then \\\n"
              "\t\t\trun-parts /etc/logrotate.d/httpd-prerotate; \\\n"
              "\t\tfi \\\n");
    // The prerotate keyword is the tenth line of the snippet, and its text starts on the next.
    EXPECT_EQ(nginx.policy.prerotate.line, 11);
    EXPECT_EQ(nginx.policy.postrotate.text, "\t\tinvoke-rc.d nginx rotate >/dev/null 2>&1\n");

    const rotate::Stanza &rsyslog = c.stanzas[1];
    // Six paths on six lines, with the { on a line of its own, still make one stanza, in the order
    // written.
    EXPECT_EQ(
        rsyslog.patterns,
        (std::vector<std::string>{"/var/log/syslog", "/var/log/mail.log", "/var/log/kern.log",
                                  "/var/log/auth.log", "/var/log/user.log", "/var/log/cron.log"}));
    EXPECT_EQ(rsyslog.policy.criterion, Criterion::weekly);
    EXPECT_EQ(rsyslog.policy.rotate, 4);
    EXPECT_EQ(rsyslog.policy.postrotate.text, "\t\t/usr/lib/rsyslog/rsyslog-rotate\n");

    const rotate::Stanza &wtmp = c.stanzas[2];
    EXPECT_EQ(wtmp.policy.criterion, Criterion::monthly);
    // 1M is 1048576 bytes, and the limit does not displace monthly as the criterion.
    EXPECT_EQ(wtmp.policy.minsize, 1048576U);
    EXPECT_EQ(wtmp.policy.rotate, 1);
    EXPECT_TRUE(wtmp.policy.missingok);
}

// ---------------------------------------------------------------------------
// Includes

TEST_F(Config, IncludedDirectoryIsReadInOrderWithoutTabooNames) {
    const std::string d = subdir("rotate.d");
    // Named after what it holds: one stanza each, for its own path.
    for (const char *name : {"b.conf", "a", ".hidden", "c.dpkg-old", "d.disabled", "e~", "f,v",
                             "g.swp", "h.rpmsave", "i.bak", "j.rhn-cfg-tmp-x1", "k.dpkg-dist",
                             "l.ucf-new", "m.rpmnew", "n.dpkg-new", "o.orig"}) {
        // The path repeats the file's name, so the stanzas that come back tell which files were
        // read.
        write("rotate.d/"s + name, "/var/log/"s + name + " {\n}\n");
    }
    subdir("rotate.d/subdir");
    // Opening a pipe for reading normally blocks until someone opens it for writing, so a loader
    // that tried to read this one like a file could hang the test.
    ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0);
    const Configuration c = rotate::load_configuration({write("rotate.conf", "include " + d)});
    ASSERT_TRUE(c.errors.empty()) << errors_of(c);
    std::vector<std::string> read;
    for (const auto &s : c.stanzas) {
        read.push_back(s.patterns.front());
    }
    // The order is that of the bytes, which puts the dot of .hidden before the letters. A hidden
    // file is read like any other, and .orig is not among the built-in taboo extensions.
    EXPECT_EQ(read, (std::vector<std::string>{"/var/log/.hidden", "/var/log/a", "/var/log/b.conf",
                                              "/var/log/o.orig"}));
    // What was passed over is noted and is not an error. Of the 16 files, 4 are read and 12 are
    // taboo; the directory and the pipe make 14.
    EXPECT_EQ(c.notes.size(), 14U) << "12 taboo names, a directory and a pipe";
}

TEST_F(Config, TabooListsCanBeChanged) {
    const std::string d = subdir("rotate.d");
    for (const char *name : {"app", "app.conf", "app.dpkg-old", "web.orig", "zz-local"}) {
        write("rotate.d/"s + name, "/var/log/"s + name + " {\n}\n");
    }
    // Each call replaces rotate.conf and loads again from the built-in lists, so one call's taboo
    // settings do not reach the next. The globals come before the include because they must be in
    // force when the directory is read.
    const auto read_with = [&](const std::string &globals) {
        const Configuration c =
            rotate::load_configuration({write("rotate.conf", globals + "include " + d + "\n")});
        EXPECT_TRUE(c.errors.empty()) << errors_of(c);
        std::string names;
        for (const auto &s : c.stanzas) {
            // Drops the nine characters of "/var/log/", leaving the file's name. The space after
            // each name is why the expected strings end in one.
            names += s.patterns.front().substr(9) + " ";
        }
        return names;
    };
    // The two extensions are added to the built-in ones, so app.dpkg-old is still left out along
    // with app.conf and web.orig.
    EXPECT_EQ(read_with("tabooext + .conf, .orig\n"), "app zz-local ");
    // Without the +, the list is replaced: .dpkg-old is read again.
    EXPECT_EQ(read_with("tabooext .conf\n"), "app app.dpkg-old web.orig zz-local ");
    // A pattern is matched against the whole name, and adding one leaves the extensions alone:
    // zz-local goes, app.dpkg-old is still taboo, and app.conf and web.orig are read.
    EXPECT_EQ(read_with("taboopat + zz-*\n"), "app app.conf web.orig ");
}

TEST_F(Config, IncludeReadsAFileInlineAndEachFileOnce) {
    const std::string d = subdir("rotate.d");
    write("rotate.d/app", "rotate 9\n/var/log/app {\n}\n");
    // The include stands between two stanzas so that both sides of it can be seen: the stanza
    // before it must keep the built-in count and the one after it must see the 9 set in the
    // included file.
    const std::string top = write("rotate.conf", "/var/log/before {\n}\n"
                                                 "include " +
                                                     d +
                                                     "/app\n"
                                                     "/var/log/after {\n}\n"
                                                     "include " +
                                                     d + "\n");
    // The directory again, as the program reads it after rotate.conf: its
    // file was included already and is not read twice (which would make
    // every path in it a duplicate).
    const Configuration c = rotate::load_configuration({top, d});
    ASSERT_TRUE(c.errors.empty()) << errors_of(c);
    // The included file's stanza takes its place between the two others, not at the end.
    ASSERT_EQ(c.stanzas.size(), 3U);
    EXPECT_EQ(c.stanzas[0].policy.rotate, 4);
    EXPECT_EQ(c.stanzas[1].patterns.front(), "/var/log/app");
    EXPECT_EQ(c.stanzas[2].patterns.front(), "/var/log/after");
    EXPECT_EQ(c.stanzas[2].policy.rotate, 9) << "an include's globals hold after it, as inline";
    // One for each time the directory comes up after its file has been read: at the second include
    // of rotate.conf, and as the second path given to the loader.
    EXPECT_EQ(c.notes.size(), 2U);
}

TEST_F(Config, AnIncludeLoopIsAnError) {
    // Put together by hand because b.conf has to name a.conf before that file is written.
    const std::string a = dir + "/a.conf";
    write("b.conf", "include " + a + "\n/var/log/b {\n}\n");
    write("a.conf", "include " + dir + "/b.conf\n/var/log/a {\n}\n");
    const Configuration c = rotate::load_configuration({a});
    ASSERT_EQ(c.errors.size(), 1U) << errors_of(c);
    // The error belongs to the file whose include closes the loop. Reading goes from a.conf to
    // b.conf, and it is b.conf's line that leads back.
    EXPECT_EQ(c.errors[0].file, dir + "/b.conf");
    EXPECT_NE(c.errors[0].message.find("include itself"), std::string::npos);
    // b.conf fails and loses its stanza. a.conf, although it is part of the loop, keeps its own,
    // as a failure in an included file does not fail the one that includes it.
    ASSERT_EQ(c.stanzas.size(), 1U);
    EXPECT_EQ(c.stanzas[0].patterns.front(), "/var/log/a");
}

TEST_F(Config, ADuplicateInALaterFileFailsThatFileOnly) {
    const std::string first = write("first.conf", "/var/log/shared {\n}\n");
    const std::string second = write("second.conf", "/var/log/shared /var/log/own {\n}\n");
    // Repeats the shared path like the second file, but with ignoreduplicates, which turns the
    // error into leaving that path out.
    const std::string third = write("third.conf", "/var/log/shared /var/log/third {\n"
                                                  "    ignoreduplicates\n"
                                                  "}\n");
    const Configuration c = rotate::load_configuration({first, second, third});
    ASSERT_EQ(c.errors.size(), 1U) << errors_of(c);
    EXPECT_EQ(c.errors[0].file, second);
    // /var/log/own is claimed by nobody else, yet it is lost with the rest of the second file.
    ASSERT_EQ(c.stanzas.size(), 2U);
    EXPECT_EQ(c.stanzas[0].file, first);
    EXPECT_EQ(c.stanzas[1].patterns, std::vector<std::string>{"/var/log/third"})
        << "ignoreduplicates leaves the shared path to the first stanza";
}

// ---------------------------------------------------------------------------
// Who may own what root reads

// The test's own user: root under CI.
constexpr uid_t me = static_cast<uid_t>(-1);

struct PermissionRow {
    const char *name;
    // `me` is a marker and is replaced by the effective user id before use. Given to chown as it
    // is, -1 would mean to leave the owner unchanged.
    uid_t owner; // or me
    // Set with chmod on the included file or directory itself, so the umask does not touch it.
    mode_t mode;
    bool as_nobody;      // read as uid 65534 instead of root
    bool directory;      // the included thing is a directory, holding a good file
    // The text expected right after the path in the message, which is why it starts with a space.
    // It may be just the beginning, as in the others_directory row.
    const char *refusal; // nullptr: accepted
};

void PrintTo(const PermissionRow &row, std::ostream *os) {
    *os << row.name;
}

class Permissions : public Config, public ::testing::WithParamInterface<PermissionRow> {};

// The errors of reading `top` as uid 65534, from a child process that drops
// to it.
std::string errors_as_nobody(const std::string &top) {
    // The reading is done in a child because giving up root with setuid cannot be undone: the test
    // process itself would stay unprivileged for the tests after this one. The child's errors come
    // back as text through the pipe.
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Dropping the extra groups first keeps root's memberships from granting access
        // that uid 65534 would not have.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            // _exit and not exit, so that the child does not run the parent's exit handlers or
            // write out a second copy of its buffered output.
            _exit(126);
        }
        const Configuration c = rotate::load_configuration({top});
        // A file that gives neither an error nor a stanza would otherwise yield the empty string
        // and pass for accepted.
        std::string text = errors_of(c) + (c.stanzas.empty() ? "no stanza\n" : "");
        const ssize_t n = ::write(fds[1], text.data(), text.size());
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // The parent has to close its copy of the writing end, or the loop below would never see the
    // end of the data: a pipe ends when its last writer has closed it.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Waits only after the pipe has been drained. The other way round, a child with more text than
    // the pipe holds would block in write while the parent waited for it.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Returned in place of the errors. It is not empty and holds no refusal, so a broken child
        // fails both the rows that expect acceptance and those that expect a refusal.
        return "the child failed: status " + std::to_string(status);
    }
    return text;
}

TEST_P(Permissions, RefuseWhatOthersMayChange) {
    const PermissionRow &row = GetParam();
    const uid_t owner = row.owner == me ? geteuid() : row.owner;
    if (row.owner != me || row.as_nobody) {
        // A macro because both FAIL and GTEST_SKIP return from the function they stand in: it has
        // to be used in the test's body, where that ends the test. The rows about the user's own
        // files do not come here and run without root.
        NEED_ROOT("the file must belong to another user, or be read as one");
    }
    std::string target;
    if (row.directory) {
        target = subdir("rotate.d");
        // The file inside is sound in each directory row, so a refusal can come only from the
        // directory's own owner or mode.
        write("rotate.d/app", "/var/log/app {\n}\n");
    } else {
        target = write("app.conf", "/var/log/app {\n}\n");
    }
    ASSERT_EQ(chown(target.c_str(), owner, owner == nobody ? nobody : getegid()), 0);
    ASSERT_EQ(chmod(target.c_str(), row.mode), 0);
    // Owned by the user running the test and with mode 0644, so the file that includes is accepted
    // and the included one is what gets judged. In the rows read as uid 65534 it belongs to root,
    // which that user accepts.
    const std::string top = write("rotate.conf", "include " + target + "\n");

    const std::string errors =
        row.as_nobody ? errors_as_nobody(top) : errors_of(rotate::load_configuration({top}));
    if (row.refusal == nullptr) {
        EXPECT_EQ(errors, "");
    } else {
        // The complaint is placed at the include line and names the included path, for example
        // rotate.conf:1: include: .../app.conf may be written by its group.
        EXPECT_NE(errors.find(dir + "/rotate.conf:1: include: " + target + row.refusal),
                  std::string::npos)
            << errors;
    }
}

// The modes separate the two kinds of write access: 0664 opens the group's bit alone and 0646 the
// others' bit alone. The last row, 0666, opens both, and the message about every user is the one
// expected. Uid 1000 need not have an account, as chown takes the bare number.
INSTANTIATE_TEST_SUITE_P(
    Config, Permissions,
    ::testing::Values(
        PermissionRow{"own_file", me, 0644, false, false, nullptr},
        PermissionRow{"own_read_only", me, 0400, false, false, nullptr},
        PermissionRow{"group_writable", me, 0664, false, false, " may be written by its group"},
        PermissionRow{"world_writable", me, 0646, false, false, " may be written by every user"},
        PermissionRow{"others_file", nobody, 0644, false, false,
                      " is owned by uid 65534, not by root"},
        PermissionRow{"own_directory", me, 0755, false, true, nullptr},
        PermissionRow{"group_writable_directory", me, 0775, false, true,
                      " may be written by its group"},
        PermissionRow{"others_directory", nobody, 0755, false, true, " is owned by uid 65534"},
        // Run as uid 65534: root's files and its own are trusted, no one else's.
        PermissionRow{"nobody_reads_roots", 0, 0644, true, false, nullptr},
        PermissionRow{"nobody_reads_own", nobody, 0644, true, false, nullptr},
        PermissionRow{"nobody_reads_others", 1000, 0644, true, false,
                      " is owned by uid 1000, not by root or uid 65534"},
        PermissionRow{"nobody_reads_own_writable", nobody, 0666, true, false,
                      " may be written by every user"}),
    row_name<PermissionRow>);

TEST_F(Config, SymbolicLinksAreNotFollowed) {
    // An ordinary file that would be accepted under its own name, so the refusals below are due to
    // the links that lead to it.
    const std::string real = write("real.conf", "/var/log/app {\n}\n");
    const std::string d = subdir("rotate.d");
    ASSERT_EQ(symlink(real.c_str(), (d + "/linked").c_str()), 0);
    write("rotate.d/plain", "/var/log/plain {\n}\n");
    ASSERT_EQ(symlink(real.c_str(), (dir + "/link.conf").c_str()), 0);

    // Covers both ways of meeting a link: named directly as a path to load, and found among the
    // entries of a directory.
    const Configuration c = rotate::load_configuration({dir + "/link.conf", d});
    ASSERT_EQ(c.errors.size(), 2U) << errors_of(c);
    // No line and no directive in the text, because the problem is with the file as a whole and
    // none of it was read.
    EXPECT_EQ(to_text(c.errors[0]),
              dir + "/link.conf: it is a symbolic link, which is not followed");
    EXPECT_EQ(c.errors[1].file, d + "/linked");
    ASSERT_EQ(c.stanzas.size(), 1U) << "the directory's other file is still read";
    EXPECT_EQ(c.stanzas[0].patterns.front(), "/var/log/plain");
}

// ---------------------------------------------------------------------------
// Expanding a stanza's patterns at run time

TEST_F(Config, ExpansionIsSortedOnceEachAndSaysWhatMatchedNothing) {
    const std::string logs = subdir("logs");
    // "back\\slash.txt" holds a single backslash, a character that glob patterns use as an escape.
    for (const char *name : {"b.log", "a.log", "c.txt", "a b.log", "back\\slash.txt"}) {
        write("logs/"s + name, "x\n");
    }
    // Its name fits *.log, so the pattern will turn it up and expand has to leave it out by type.
    subdir("logs/dir.log");
    rotate::Stanza first;
    // a.log is named twice over, by the pattern and by itself. The last three entries match no
    // file in three ways: a pattern without matches, a plain path that does not exist, and a
    // directory.
    first.patterns = {logs + "/*.log", logs + "/a.log", logs + "/missing-*.log", logs + "/gone.log",
                      logs + "/dir.log"};
    // Passed to each call of expand and remembered between them: a log taken by one stanza goes in
    // here, and later stanzas find it already claimed.
    std::set<std::string> claimed;
    const rotate::Expansion e = rotate::expand(first, claimed);
    // A space sorts before a dot, so "a b.log" comes ahead of "a.log".
    EXPECT_EQ(e.logs,
              (std::vector<std::string>{logs + "/a b.log", logs + "/a.log", logs + "/b.log"}));
    // The entries keep the order in which the stanza lists them and are given as written.
    EXPECT_EQ(e.unmatched, (std::vector<std::string>{logs + "/missing-*.log", logs + "/gone.log",
                                                     logs + "/dir.log"}))
        << "a directory is no log";
    // Meeting a.log twice within one stanza gives it once and is no duplicate; that word is kept
    // for a log another stanza has claimed.
    EXPECT_TRUE(e.duplicates.empty());
    EXPECT_TRUE(e.errors.empty());

    rotate::Stanza second;
    second.patterns = {logs + "/b.log", logs + "/c.txt", logs + "/back\\slash.txt"};
    const rotate::Expansion again = rotate::expand(second, claimed);
    // The result is sorted, although c.txt was listed first. The name with the backslash is found
    // as it stands, so a plain path is not put through the escape rules of a pattern.
    EXPECT_EQ(again.logs, (std::vector<std::string>{logs + "/back\\slash.txt", logs + "/c.txt"}));
    EXPECT_EQ(again.duplicates, std::vector<std::string>{logs + "/b.log"});

    // The same stanza is used again, now with a path that the first one holds. The log must be
    // left out of both lists, where the call above reported b.log as a duplicate.
    second.policy.ignoreduplicates = true;
    second.patterns = {logs + "/a.log"};
    const rotate::Expansion ignored = rotate::expand(second, claimed);
    EXPECT_TRUE(ignored.logs.empty());
    EXPECT_TRUE(ignored.duplicates.empty()) << "ignoreduplicates leaves it to the first";

    rotate::Stanza tilde;
    tilde.patterns = {"~no-such-user-here/x.log"};
    const rotate::Expansion home = rotate::expand(tilde, claimed);
    // An unknown user after the tilde is an error and not just a path that matched nothing, since
    // there is no home directory to look in.
    ASSERT_EQ(home.errors.size(), 1U);
    EXPECT_NE(home.errors[0].find("no user no-such-user-here"), std::string::npos);
}

} // namespace
