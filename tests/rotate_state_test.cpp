// The state file: paths that would break a naive format, damaged files read
// as far as they can be, and a save that a failure at any step leaves the
// old file whole after (RLIMIT_FSIZE, and strace's fault injection into this
// very binary, run again in its --save-state mode).
//
// This file holds the test binary's main, for that mode.

#include "rotate/state.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;
using rotate::State;

namespace {

// Rows name themselves in the test's name; PrintTo shows a failing row by
// its name rather than its bytes.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row> &info) {
    return info.param.name;
}

// A state big enough that a small file size limit cuts it.
State sample_state(int entries) {
    // The result depends on the count alone, so a test can rebuild what another process saved and
    // compare the two. Times differ by a second per entry, which would expose entries that swapped
    // their values. An entry takes 32 bytes or more in the file, so 50 of them need over 1600.
    State state;
    for (int i = 0; i < entries; ++i) {
        state.last_rotated["/var/log/app-" + std::to_string(i) + ".log"] = 1709637753 + i;
    }
    return state;
}

// --save-state PATH N: what the strace rows run.
int save_for_trace(const char *path, int entries) {
    const std::string why = rotate::save_state(path, sample_state(entries));
    // save_state returns an empty string on success and otherwise the reason. It goes to stderr,
    // which traced_save collects in a file, and the exit status repeats the outcome as 0 or 1.
    std::fputs((why.empty() ? "saved\n"s : why + "\n").c_str(), stderr);
    return why.empty() ? 0 : 1;
}

// A file that cannot be opened reads as an empty string, so a vanished state file shows up as a
// mismatch with its expected contents.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a directory of its own, so whatever a save leaves beside the state file can be
// found by listing it.
class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "rotate-state-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, which is why it gets a writable
        // string. A fatal failure here keeps the test body from running.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir = tmpl;
        // Only the name is set; no file exists until a test calls put or saves one.
        path = dir + "/rotate.state";
    }
    void TearDown() override {
        fs::remove_all(dir);
    }

    void put(const std::string &text, mode_t mode = 0644) {
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before chmod. Setting the mode separately also keeps the umask from
        // altering it.
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // Every name in the directory but the state's: a temporary left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path() != path) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    std::string dir;
    std::string path;
};

TEST_F(StateFile, AnyPathRoundTrips) {
    State state;
    // The list mixes the format's own delimiters, control bytes, bytes that are not valid UTF-8
    // and a very long name. The path holding a literal backslash, x, 4, 1 must come back as those
    // four characters and not as "A".
    const std::vector<std::string> paths{
        "/var/log/plain.log",    "/var/log/with space.log",   "/var/log/\"quoted\".log",
        "/var/log/back\\slash",  "/var/log/new\nline",        "/var/log/tab\there",
        "/var/log/\x01\x1f\x7f", "/var/log/ünïcödé\xff",      "/var/log/ends-in-quote\"",
        "/var/log/\\x41",        "/" + std::string(4000, 'a')};
    // Starts at time 0 and grows by the same step, so the third path already gets 3419275506,
    // beyond a signed 32-bit integer, and the fourth is beyond an unsigned one.
    std::int64_t when = 0;
    for (const std::string &p : paths) {
        state.last_rotated[p] = when;
        when += 1709637753;
    }
    // An older file with a mode other than put's default is there first, so that the check of the
    // permissions below has something to carry over.
    put("old contents\n", 0600);
    ASSERT_EQ(rotate::save_state(path, state), "");

    const rotate::LoadedState loaded = rotate::load_state(path);
    EXPECT_TRUE(loaded.damage.empty()) << loaded.damage.front();
    EXPECT_EQ(loaded.state.last_rotated, state.last_rotated);

    const std::string text = slurp(path);
    EXPECT_EQ(text.substr(0, 25), "copytrunc-rotate state 1\n");
    // Eleven paths and the header make 12 newlines. A newline inside a path written as it is would
    // add a thirteenth and split its entry.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + static_cast<long>(paths.size()))
        << "one line per log, whatever its path holds";
    EXPECT_NE(text.find("\"/var/log/new\\x0aline\" "), std::string::npos) << text;
    EXPECT_NE(text.find("\"/var/log/\\\"quoted\\\".log\" "), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U) << "the old file's permissions are kept";
    EXPECT_TRUE(leftovers().empty());
}

// Absence is not damage, whereas a file that exists with no bytes in it is reported, as the
// "empty" row below expects.
TEST_F(StateFile, AMissingFileIsAFirstRun) {
    const rotate::LoadedState loaded = rotate::load_state(path);
    EXPECT_TRUE(loaded.state.last_rotated.empty());
    EXPECT_TRUE(loaded.damage.empty());
}

struct DamageRow {
    const char *name;
    std::string text;
    std::map<std::string, std::int64_t> kept;
    std::vector<std::string> damage; // a part of each line, in order
};

void PrintTo(const DamageRow &row, std::ostream *os) {
    *os << row.name;
}

// StateFile already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Damaged : public StateFile, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(Damaged, KeepsWhatCanBeReadAndSaysWhatCannot) {
    const DamageRow &row = GetParam();
    put(row.text);
    const rotate::LoadedState loaded = rotate::load_state(path);
    EXPECT_EQ(loaded.state.last_rotated, row.kept);
    // Fatal, because the loop below indexes both lists by the row's length. It also means that an
    // extra complaint fails the row, not just a lacking one.
    ASSERT_EQ(loaded.damage.size(), row.damage.size())
        << (loaded.damage.empty() ? "no damage" : loaded.damage.front());
    for (std::size_t i = 0; i < row.damage.size(); ++i) {
        EXPECT_NE(loaded.damage[i].find(row.damage[i]), std::string::npos) << loaded.damage[i];
    }
}

const std::string header = "copytrunc-rotate state 1\n";

INSTANTIATE_TEST_SUITE_P(
    Rotate, Damaged,
    ::testing::Values(
        DamageRow{"bad_header",
                  "garbage\n\"/a\" 5\n",
                  {{"/a", 5}},
                  {"line 1: no copytrunc-rotate state header", "line 1: not a quoted path"}},
        DamageRow{"header_lost",
                  "\"/a\" 5\n\"/b\" 6\n",
                  {{"/a", 5}, {"/b", 6}},
                  {"line 1: no copytrunc-rotate state header"}},
        DamageRow{"newer_version",
                  "copytrunc-rotate state 2\n\"/a\" 5\n",
                  {{"/a", 5}},
                  {"another version of the format"}},
        DamageRow{"bad_lines",
                  header + "\"/a\" 5\n\"/b 6\n/c 7\n\"/d\" x7\n\"/e\"  8\n\"/f\"\n\"\" 9\n"
                           "\"/g\\q\" 1\n\"/h\\x4\" 1\n\"/i\" -1\n\"/j\" 1 \n\"/k\" 12\n",
                  {{"/a", 5}, {"/k", 12}},
                  {"line 3:", "line 4:", "line 5:", "line 6:", "line 7:", "line 8:", "line 9:",
                   "line 10:", "line 11:", "line 12:"}},
        // A raw control byte or NUL where the writer escapes them.
        DamageRow{"raw_bytes",
                  header + "\"/a\tb\" 5\n\"/c"s + '\0' + "d\" 6\n\"/e\" 7\n",
                  {{"/e", 7}},
                  {"line 2:", "line 3:"}},
        // Cut short: the last time may have lost digits, so it is not used.
        DamageRow{
            "cut_in_time", header + "\"/a\" 5\n\"/b\" 17096", {{"/a", 5}}, {"line 3: cut short"}},
        DamageRow{
            "cut_in_path", header + "\"/a\" 5\n\"/var/lo", {{"/a", 5}}, {"line 3: cut short"}},
        DamageRow{"empty", "", {}, {"is empty"}},
        DamageRow{
            "twice", header + "\"/a\" 5\n\"/a\" 9\n", {{"/a", 9}}, {"line 3: \"/a\" listed again"}},
        // Not ours at all: logrotate's own status file.
        DamageRow{"logrotate_status",
                  "logrotate state -- version 2\n\"/var/log/syslog\" 2024-3-5-10:0:0\n",
                  {},
                  {"line 1: no copytrunc-rotate state header", "line 1:", "line 2:"}}),
    row_name<DamageRow>);

TEST_F(StateFile, AFileSizeLimitLeavesTheOldFileWhole) {
    const std::string old = header + "\"/var/log/old.log\" 1\n";
    put(old);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The limit holds for a whole process, and a lowered hard limit cannot be raised again without
    // privilege, so it is set in a child that then ends.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // As the program does: a limit shows as a failed write, not a death.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            // _exit skips the exit handlers and buffered output inherited from the test process,
            // which would otherwise run or be printed twice.
            _exit(126);
        }
        const std::string why = rotate::save_state(path, sample_state(50));
        const ssize_t n = write(fds[1], why.data(), why.size());
        // Status 0 says that the message got through the pipe, not that the save worked; the
        // parent judges the save by the text.
        _exit(n == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    // As long as the parent holds this end open, its read below would never see the end of the
    // data and would wait for ever.
    close(fds[1]);
    std::string why;
    std::array<char, 512> buf{};
    for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;) {
        why.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading, so a child with a message larger than the pipe's buffer cannot
    // block while the parent waits for it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
    EXPECT_NE(why.find(std::strerror(EFBIG)), std::string::npos) << why;
    EXPECT_EQ(slurp(path), old) << "the old state, byte for byte";
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

std::string self_path() {
    std::array<char, 4096> buf{};
    // readlink adds no terminating NUL, so the string is built from the returned length. On
    // failure the result is empty.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The last two flags are independent: a failed flush of the directory makes the save report an
// error although the new state is already in place.
struct InjectRow {
    const char *name;
    const char *calls; // strace's syscall set
    const char *fault; // error=... or retval=...
    int when;          // which call; 0: the first write into the new file
    const char *said;  // a part of what the save reports
    bool fails;
    bool old_kept; // else the new state is in place, whole
};

void PrintTo(const InjectRow &row, std::ostream *os) {
    *os << row.name;
}

class Injected : public StateFile, public ::testing::WithParamInterface<InjectRow> {
  protected:
    struct Traced {
        int status = -1;
        std::string said;
        std::string trace;
    };

    // This binary's --save-state of 20 entries, under strace with `options`.
    Traced traced_save(const std::vector<std::string> &options) {
        // The trace and the messages go beside the test's directory, not into it, or leftovers()
        // would count them. For a directory /tmp/d the trace is /tmp/d.trace, and the random part
        // of the directory's name keeps parallel runs apart.
        const std::string base = dir + "/../" + fs::path(dir).filename().string();
        const std::string trace = base + ".trace";
        const std::string err = base + ".err";
        // With -o the trace goes to its own file, which leaves stderr to the message of the save.
        std::vector<std::string> words{STRACE_BIN, "-qq", "-o", trace};
        words.insert(words.end(), options.begin(), options.end());
        for (const std::string &word : {self_path(), "--save-state"s, path, "20"s}) {
            words.push_back(word);
        }
        // These pointers reach into the strings of words, so words must not change from here until
        // execv.
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        Traced t;
        const pid_t pid = fork();
        if (pid == 0) {
            // The descriptor itself closes on exec, but the copy that dup2 makes as stderr does
            // not inherit that flag and stays open for strace and the save.
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd == -1 || dup2(fd, STDERR_FILENO) == -1) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            // Reached only if execv failed. 126 and 127 differ from the 0 and 1 of a save, so a
            // broken setup cannot pass for a result.
            _exit(127);
        }
        // Not an ASSERT, which returns without a value and so cannot be used in a function that
        // returns one.
        EXPECT_EQ(waitpid(pid, &t.status, 0), pid);
        t.said = slurp(err);
        t.trace = slurp(trace);
        fs::remove(err);
        fs::remove(trace);
        return t;
    }

    // Which write(2) is the first into the new file: a sanitizer built in
    // writes to a pipe of its own before main.
    int first_write_into_new_file() {
        // With -y strace prints the path behind each descriptor, which is how a write into the
        // temporary file is told from others.
        const Traced t = traced_save({"-y", "-e", "trace=write"});
        std::istringstream lines(t.trace);
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("write(", 0) == 0) {
                // Counts writes to any descriptor from 1, as strace's when= does. If two go
                // elsewhere first, the write into the new file is the third and the result is 3.
                ++n;
                if (line.find(".new.") != std::string::npos) {
                    return n;
                }
            }
        }
        ADD_FAILURE() << "no write into the new file:\n" << t.trace;
        return 1;
    }
};

TEST_P(Injected, AFailedStepLeavesAWholeFile) {
    const InjectRow &row = GetParam();
    // This may run a complete, successful save to the same path, so it has to come before the old
    // contents are put in place.
    const int when = row.when != 0 ? row.when : first_write_into_new_file();
    const std::string old = header + "\"/var/log/old.log\" 1\n";
    put(old);
    // For the write row, with the third write as target, this gives
    // "inject=write:error=ENOSPC:when=3"; only that one call is hit.
    const std::string inject =
        "inject="s + row.calls + ":" + row.fault + ":when=" + std::to_string(when);
    const Traced t = traced_save({"-e", "trace="s + row.calls, "-e", inject});

    // Without this check a row could pass for the wrong reason, because a save that never met its
    // fault also leaves a whole file.
    ASSERT_NE(t.trace.find("(INJECTED)"), std::string::npos) << "no fault was injected:\n"
                                                             << t.trace;
    EXPECT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == (row.fails ? 1 : 0))
        << t.status << ": " << t.said;
    EXPECT_NE(t.said.find(row.said), std::string::npos) << t.said;
    if (row.old_kept) {
        EXPECT_EQ(slurp(path), old) << "the old state, byte for byte";
    } else {
        // Only the entries are compared, not the damage list. strace skips a call whose return
        // value it injects, so the 7 bytes that short_write reports as written do not reach the
        // file; they belong to the header, not to an entry.
        EXPECT_EQ(rotate::load_state(path).state.last_rotated, sample_state(20).last_rotated);
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

INSTANTIATE_TEST_SUITE_P(
    Rotate, Injected,
    ::testing::Values(InjectRow{"write", "write", "error=ENOSPC", 0, "No space left on device",
                                true, true},
                      // A short write is finished, not taken for the whole.
                      InjectRow{"short_write", "write", "retval=7", 0, "saved", false, false},
                      InjectRow{"fsync", "fsync", "error=EIO", 1, "cannot flush", true, true},
                      InjectRow{"rename", "rename,renameat,renameat2", "error=EIO", 1,
                                "cannot rename", true, true},
                      InjectRow{"directory_fsync", "fsync", "error=EIO", 2,
                                "in place, but cannot flush its directory", true, false}),
    row_name<InjectRow>);

} // namespace

int main(int argc, char **argv) {
    // Checked before GoogleTest sees the arguments, so the traced process runs no tests and its
    // stderr holds just the outcome of the save.
    if (argc == 4 && std::strcmp(argv[1], "--save-state") == 0) {
        return save_for_trace(argv[2], std::atoi(argv[3]));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
