// Black-box tests: every case runs the built binary in a scratch directory and
// judges it by its status, its two output streams and the files it leaves.
// Faults are real ones wherever the system can make them: /dev/full,
// RLIMIT_FSIZE, strace's fault injection, an unprivileged uid.

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

constexpr uid_t nobody = 65534;

// ---------------------------------------------------------------------------
// Files

std::string pattern(std::size_t n, unsigned seed = 0) {
    // Bytes that differ from chunk to chunk, so a lost, doubled or reordered
    // chunk cannot go unseen.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + (i / 1024) * 13 + seed) % 251);
    }
    return s;
}

void put(const std::string &path, const std::string &content, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(close(fd), 0);
}

std::optional<std::string> slurp(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return std::nullopt;
    }
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        s.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return s;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Files compare as bytes; a mismatch reports sizes and the first differing
// offset instead of dumping kilobytes of binary.
::testing::AssertionResult holds(const std::optional<std::string> &actual,
                                 const std::optional<std::string> &expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    if (!actual || !expected) {
        return ::testing::AssertionFailure()
               << (actual ? "the file exists, " + std::to_string(actual->size()) + " bytes"
                          : "the file does not exist")
               << ", expected " << (expected ? "it to exist" : "it not to");
    }
    std::size_t at = 0;
    while (at < actual->size() && at < expected->size() && (*actual)[at] == (*expected)[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << actual->size() << " bytes where " << expected->size()
                                         << " were expected, first difference at offset " << at;
}

bool wait_until(const std::function<bool()> &ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string err_text(int errnum) {
    return std::strerror(errnum);
}

// ---------------------------------------------------------------------------
// Running the tool

struct Invocation {
    std::vector<std::string> args{};   // after the program name
    std::string cwd{};                 // empty: the test's own
    bool unprivileged = false;         // as uid and gid 65534 (when we are root)
    rlim_t fsize = RLIM_INFINITY;      // RLIMIT_FSIZE, with SIGXFSZ ignored
    std::vector<std::string> strace{}; // run under strace with these options
    std::string trace = "/dev/null";   // where strace writes its trace
    std::vector<int> closed{};         // descriptors the tool starts without
    int stdout_fd = -1;                // standard output, instead of a capture
    mode_t umask = 022;
    std::function<void(pid_t)> during{}; // runs in the test while the tool (pid) runs
};

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string tool_path; // a copy of the binary that uid 65534 can reach

std::string contents_of(int memfd) {
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(memfd, buf, sizeof buf, at);
        if (n <= 0) {
            break;
        }
        s.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    close(memfd);
    return s;
}

Outcome run(const Invocation &r) {
    std::vector<std::string> words;
    if (!r.strace.empty()) {
        words = {STRACE_BIN, "-qq", "-o", r.trace};
        words.insert(words.end(), r.strace.begin(), r.strace.end());
    }
    words.push_back(tool_path);
    words.insert(words.end(), r.args.begin(), r.args.end());
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out == -1 || err == -1 || null == -1) {
        ADD_FAILURE() << "capture: " << std::strerror(errno);
        return {};
    }

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        dup2(null, STDIN_FILENO);
        dup2(r.stdout_fd != -1 ? r.stdout_fd : out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        umask(r.umask);
        signal(SIGPIPE, SIG_DFL);
        if (r.fsize != RLIM_INFINITY) {
            // Ignored, so that the limit shows as a short write and EFBIG.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{r.fsize, r.fsize};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
                _exit(126);
            }
        }
        if (!r.cwd.empty() && chdir(r.cwd.c_str()) != 0) {
            _exit(126);
        }
        if (r.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
            _exit(126);
        }
        for (const int fd : r.closed) {
            close(fd);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(null);
    if (pid == -1) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    if (r.during) {
        r.during(pid);
    }

    Outcome o;
    int wstatus = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the tool did not finish within 30 s";
    }
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = contents_of(out);
    o.err = contents_of(err);
    return o;
}

// ---------------------------------------------------------------------------
// Fixtures

// A fresh directory that uid 65534 can reach (mkdtemp makes it 0700).
std::string reachable_temp_dir(const std::string &prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr || chmod(templ.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    return templ;
}

void remove_tree(const std::string &dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Each case gets its own directory.
class Sandbox {
  protected:
    Sandbox() : dir(reachable_temp_dir("copytrunc-test")) {}
    ~Sandbox() {
        remove_tree(dir);
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    std::string at(const std::string &name) const {
        return dir + "/" + name;
    }

    std::string dir;
};

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        bin_dir = reachable_temp_dir("copytrunc-bin");
        tool_path = bin_dir + "/copytrunc";
        fs::copy_file(COPYTRUNC_BIN, tool_path);
        ASSERT_EQ(chmod(tool_path.c_str(), 0755), 0);
    }
    void TearDown() override {
        remove_tree(bin_dir);
    }

  private:
    std::string bin_dir;
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class Copytrunc : public Sandbox, public ::testing::Test {};

template <class Row> class CopytruncTable : public Sandbox, public ::testing::TestWithParam<Row> {};

// Rows print as their names in test listings, not as bytes.
template <class Row>
requires requires(const Row &row) {
    row.name;
}
void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

template <class Row> std::string row_name(const ::testing::TestParamInfo<Row> &info) {
    return info.param.name;
}

const std::string success = "O_TRUNC succeeded\n";

// ---------------------------------------------------------------------------
// The move itself

class Sizes : public CopytruncTable<std::size_t> {};

TEST_P(Sizes, MovesEveryByteAndLeavesAnEmptySource) {
    const std::string data = pattern(GetParam());
    put(at("src"), data);

    const Outcome o = run({.args = {at("src"), at("dst")}});

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, success);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(holds(slurp(at("dst")), data));
    EXPECT_TRUE(holds(slurp(at("src")), "")) << "the source must still exist, empty";
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, Sizes,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 2 * 1024 + 452, (1 << 20) + 7),
                         [](const auto &p) { return std::to_string(p.param) + "_bytes"; });

TEST_F(Copytrunc, MakesOneReadAndOneWritePerChunkThenEmptiesRightAfterTheLastRead) {
    put(at("src"), pattern(2 * 1024 + 452));
    const Invocation r{.args = {at("src"), at("dst")},
                       .strace = {"-s0", "-e", "trace=openat,read,write,fsync,ftruncate,close",
                                  "-P", at("src"), "-P", at("dst")},
                       .trace = at("trace")};

    const Outcome o = run(r);
    ASSERT_EQ(o.status, 0) << o.err;

    // One token per call: its name, and what it returned where that is the
    // point (the chunk sizes) or its open flags.
    std::vector<std::string> calls;
    const std::regex line(R"(^(\w+)\((.*)\)\s+= (-?\d+))");
    std::istringstream trace(slurp(at("trace")).value_or(""));
    for (std::string l; std::getline(trace, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) {
            continue;
        }
        const std::string name = m[1];
        if (name == "read" || name == "write") {
            calls.push_back(name + " " + m[3].str());
        } else if (name == "openat") {
            const std::string args = m[2];
            calls.push_back(args.find("O_RDWR") != std::string::npos    ? "openat rdwr"
                            : args.find("O_CREAT") != std::string::npos ? "openat creat"
                                                                        : "openat rdonly");
            EXPECT_EQ(args.find("O_TRUNC"), std::string::npos) << l;
        } else {
            calls.push_back(name);
        }
    }
    const std::vector<std::string> expected = {
        "openat rdonly", "openat creat", "ftruncate", "read 1024", "write 1024", "read 1024",
        "write 1024",    "read 452",     "write 452", "read 0",    "fsync",      "openat rdwr",
        "read 0",        "ftruncate",    "close",     "close",     "close"};
    EXPECT_EQ(calls, expected);
}

TEST_F(Copytrunc, ExistingDestinationIsReplacedWholeAndKeepsItsMode) {
    const std::string data = pattern(100);
    put(at("src"), data, 0644);
    put(at("dst"), pattern(5000, 1), 0600);

    const Outcome o = run({.args = {at("src"), at("dst")}});

    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(holds(slurp(at("dst")), data)) << "no tail of the old destination may survive";
    EXPECT_EQ(mode_of(at("dst")), 0600);
}

struct ModeRow {
    std::string name;
    mode_t src_mode;
    mode_t umask;
    mode_t expected;
};

class NewDestinationMode : public CopytruncTable<ModeRow> {};

TEST_P(NewDestinationMode, IsTheSourcesPermissionBitsUnderTheUmask) {
    const ModeRow &row = GetParam();
    put(at("src"), "x", row.src_mode);

    const Outcome o = run({.args = {at("src"), at("dst")}, .umask = row.umask});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(mode_of(at("dst")), row.expected);
    EXPECT_TRUE(holds(slurp(at("dst")), "x"));
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, NewDestinationMode,
                         ::testing::Values(ModeRow{"plain", 0644, 022, 0644},
                                           ModeRow{"executable", 0750, 022, 0750},
                                           ModeRow{"umask_applies", 0666, 027, 0640},
                                           ModeRow{"private", 0600, 077, 0600},
                                           ModeRow{"no_setuid_setgid", 06755, 0, 0755},
                                           ModeRow{"no_sticky", 01777, 0, 0777}),
                         row_name<ModeRow>);

// ---------------------------------------------------------------------------
// Wrong use

class ArgumentCount : public CopytruncTable<std::vector<std::string>> {};

TEST_P(ArgumentCount, IsRefusedBeforeAnyFileIsTouched) {
    put(at("src"), "keep");

    const Outcome o = run({.args = GetParam(), .cwd = dir});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "tzyk nedostatycho parametri");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(holds(slurp(at("src")), "keep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "no file may be created";
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, ArgumentCount,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"src"},
                                           std::vector<std::string>{"src", "dst", "more"},
                                           std::vector<std::string>{"src", "dst", "a", "b"}),
                         [](const auto &p) { return std::to_string(p.param.size()); });

struct SameFileRow {
    std::string name;
    std::string src;
    std::string dst;
};

class SameFile : public CopytruncTable<SameFileRow> {};

TEST_P(SameFile, IsRefusedAndLeftUntouched) {
    const std::string data = pattern(3000);
    put(at("file"), data);
    ASSERT_EQ(link(at("file").c_str(), at("hardlink").c_str()), 0);
    ASSERT_EQ(symlink("file", at("symlink").c_str()), 0);

    const Outcome o = run({.args = {GetParam().src, GetParam().dst}, .cwd = dir});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Hym ->: source and destination are the same file\n");
    EXPECT_EQ(o.out, "ne moje da se syzdade");
    EXPECT_TRUE(holds(slurp(at("file")), data));
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, SameFile,
                         ::testing::Values(SameFileRow{"same_path", "file", "file"},
                                           SameFileRow{"dot_slash", "file", "./file"},
                                           SameFileRow{"hard_link", "file", "hardlink"},
                                           SameFileRow{"symlink_as_destination", "file", "symlink"},
                                           SameFileRow{"symlink_as_source", "symlink", "file"}),
                         row_name<SameFileRow>);

TEST_F(Copytrunc, MissingSourceIsReportedAndNoDestinationIsCreated) {
    const Outcome o = run({.args = {at("missing"), at("dst")}});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "ne moje da se otvori");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(at("dst")));
}

struct CreateRow {
    std::string name;
    std::string dst; // relative to the sandbox
    int errnum;
};

class UncreatableDestination : public CopytruncTable<CreateRow> {};

TEST_P(UncreatableDestination, IsReportedWithTheSystemsReasonAndTheSourceKept) {
    const std::string data = pattern(2000);
    put(at("src"), data);
    fs::create_directory(at("dir"));

    const Outcome o = run({.args = {at("src"), at(GetParam().dst)}});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Hym ->: " + err_text(GetParam().errnum) + "\n");
    EXPECT_EQ(o.out, "ne moje da se syzdade");
    EXPECT_TRUE(holds(slurp(at("src")), data));
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, UncreatableDestination,
                         ::testing::Values(CreateRow{"missing_directory", "nodir/dst", ENOENT},
                                           CreateRow{"a_directory", "dir", EISDIR}),
                         row_name<CreateRow>);

TEST_F(Copytrunc, DirectoryAsSourceIsAReadFailure) {
    fs::create_directory(at("dir"));

    const Outcome o = run({.args = {at("dir"), at("dst")}});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unable to read: " + err_text(EISDIR) + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(fs::is_directory(at("dir")));
}

// ---------------------------------------------------------------------------
// Devices, pipes and the standard streams

TEST_F(Copytrunc, FullDeviceStopsTheCopyAndKeepsTheSource) {
    const std::string data = pattern(3000);
    put(at("src"), data);

    const Outcome o = run({.args = {at("src"), "/dev/full"}});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unable to write: " + err_text(ENOSPC) + "\n");
    EXPECT_EQ(o.out, "greshka pri pisnaeto");
    EXPECT_TRUE(holds(slurp(at("src")), data));
}

TEST_F(Copytrunc, NullDeviceAsDestinationEmptiesTheSource) {
    put(at("src"), pattern(3000));

    const Outcome o = run({.args = {at("src"), "/dev/null"}});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, success);
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

TEST_F(Copytrunc, FifoAsSourceIsCopiedWithoutHanging) {
    const std::string data = pattern(5000);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);

    const Outcome o =
        run({.args = {at("fifo"), at("dst")}, .during = [&](pid_t) {
                 const int fd = open(at("fifo").c_str(), O_WRONLY | O_CLOEXEC);
                 ASSERT_NE(fd, -1);
                 EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
                 close(fd);
             }});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, success);
    EXPECT_TRUE(holds(slurp(at("dst")), data));
}

TEST_F(Copytrunc, StandardOutputAsDestinationGetsOnlyTheData) {
    const std::string data = pattern((64 << 10) + 3);
    put(at("src"), data);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    std::string piped;

    const Outcome o =
        run({.args = {at("src"), "/dev/stdout"}, .stdout_fd = pipe_fds[1], .during = [&](pid_t) {
                 close(pipe_fds[1]);
                 char buf[4096];
                 for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
                     piped.append(buf, static_cast<std::size_t>(n));
                 }
                 close(pipe_fds[0]);
             }});

    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(holds(piped, data)) << "no message may be mixed into the data";
    EXPECT_EQ(o.err, success);
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

TEST_F(Copytrunc, StandardOutputFileAsDestinationGetsOnlyTheData) {
    const std::string data = pattern(3000);
    put(at("src"), data);
    const int fd = open(at("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_NE(fd, -1);

    const Outcome o = run({.args = {at("src"), at("log")}, .stdout_fd = fd});
    close(fd);

    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(holds(slurp(at("log")), data));
    EXPECT_EQ(o.err, success);
}

struct GoneReaderRow {
    std::string name;
    std::string dst; // empty: a file in the sandbox
    int status;
    std::string err;
    bool src_emptied;
};

class ReaderOfStandardOutputGone : public CopytruncTable<GoneReaderRow> {};

TEST_P(ReaderOfStandardOutputGone, DoesNotKillTheTool) {
    const GoneReaderRow &row = GetParam();
    const std::string data = pattern(3000);
    put(at("src"), data);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    close(pipe_fds[0]);

    const Outcome o =
        run({.args = {at("src"), row.dst.empty() ? at("dst") : row.dst}, .stdout_fd = pipe_fds[1]});
    close(pipe_fds[1]);

    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.err, row.err);
    EXPECT_TRUE(holds(slurp(at("src")), row.src_emptied ? "" : data));
}

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, ReaderOfStandardOutputGone,
    ::testing::Values(
        // The move is done when the success line meets the closed pipe.
        GoneReaderRow{"after_the_move", "", 0, "", true},
        // The data itself cannot be delivered: a failure, the source kept.
        GoneReaderRow{"as_destination", "/dev/stdout", 1,
                      "Unable to write: " + err_text(EPIPE) + "\ngreshka pri pisnaeto", false}),
    row_name<GoneReaderRow>);

struct ClosedRow {
    std::string name;
    std::vector<int> closed{};
    bool unprivileged;
    mode_t src_mode;
    int status;
    bool src_emptied;
};

class ClosedStandardDescriptors : public CopytruncTable<ClosedRow> {};

TEST_P(ClosedStandardDescriptors, NeverCarryAMessageIntoAFile) {
    const ClosedRow &row = GetParam();
    const std::string data = pattern(3000);
    put(at("src"), data, row.src_mode);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);

    const Outcome o = run(
        {.args = {at("src"), at("dst")}, .unprivileged = row.unprivileged, .closed = row.closed});

    EXPECT_EQ(o.status, row.status);
    EXPECT_TRUE(holds(slurp(at("dst")), data));
    EXPECT_TRUE(holds(slurp(at("src")), row.src_emptied ? "" : data));
}

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, ClosedStandardDescriptors,
    ::testing::Values(ClosedRow{"all_three", {0, 1, 2}, false, 0644, 0, true},
                      // The source and destination would get 0 and 2, and the
                      // error line about the read-only source would land in DST.
                      ClosedRow{"input_and_error", {0, 2}, true, 0444, 1, false}),
    row_name<ClosedRow>);

// ---------------------------------------------------------------------------
// Write failures from a file size limit

struct LimitRow {
    std::string name;
    rlim_t limit;
};

class FileSizeLimit : public CopytruncTable<LimitRow> {};

TEST_P(FileSizeLimit, StopsTheCopyAndKeepsTheSource) {
    const std::string data = pattern(4096);
    put(at("src"), data);

    const Outcome o = run({.args = {at("src"), at("dst")}, .fsize = GetParam().limit});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unable to write: " + err_text(EFBIG) + "\n");
    EXPECT_EQ(o.out, "greshka pri pisnaeto");
    EXPECT_TRUE(holds(slurp(at("src")), data));
    EXPECT_TRUE(holds(slurp(at("dst")), data.substr(0, GetParam().limit)));
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, FileSizeLimit,
                         ::testing::Values(
                             // 1500 gives a short write of 476: the rest of the
                             // chunk must be retried, and that is what fails.
                             LimitRow{"after_a_short_write", 1500},
                             LimitRow{"on_a_chunk_boundary", 2048}),
                         row_name<LimitRow>);

TEST_F(Copytrunc, ShortWriteIsFinishedBeforeTheNextRead) {
    // strace makes the second chunk's write report 476 bytes while writing
    // none. A tool that writes the rest of that chunk leaves exactly those 476
    // bytes out; one that goes on to the next read leaves out the whole rest.
    const std::string data = pattern(4096);
    put(at("src"), data);
    put(at("dst"), "");

    const Outcome o = run({.args = {at("src"), at("dst")},
                           .strace = {"-P", at("dst"), "-e", "inject=write:retval=476:when=2"}});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, success);
    EXPECT_TRUE(holds(slurp(at("dst")), data.substr(0, 1024) + data.substr(1024 + 476)));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

// ---------------------------------------------------------------------------
// Injected system call failures

enum class Left { intact, emptied };

struct FaultRow {
    std::string name;
    std::size_t size;
    std::string path; // "src" or "dst": where strace aims
    std::string inject;
    int status;
    std::string out;
    std::string err;
    Left src;
    std::size_t dst_bytes; // how much of the source DST must hold
};

class InjectedFault : public CopytruncTable<FaultRow> {};

TEST_P(InjectedFault, EndsWithTheSourceIntactUnlessTheMoveIsDone) {
    const FaultRow &row = GetParam();
    const std::string data = pattern(row.size);
    put(at("src"), data);
    put(at("dst"), ""); // strace matches only paths that exist when it starts

    const Outcome o =
        run({.args = {at("src"), at("dst")}, .strace = {"-P", at(row.path), "-e", row.inject}});

    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
    EXPECT_TRUE(holds(slurp(at("src")), row.src == Left::intact ? data : ""));
    EXPECT_TRUE(holds(slurp(at("dst")), data.substr(0, row.dst_bytes)));
}

const std::string eio = err_text(EIO);

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, InjectedFault,
    ::testing::Values(
        FaultRow{"read_fails", 3000, "src", "inject=read:error=EIO:when=2", 1, "",
                 "Unable to read: " + eio + "\n", Left::intact, 1024},
        // The read that looks for data appended during the copy.
        FaultRow{"read_after_reopen_fails", 1024, "src", "inject=read:error=EIO:when=3", 1, "",
                 "Unable to read: " + eio + "\n", Left::intact, 1024},
        FaultRow{"read_interrupted", 3000, "src", "inject=read:error=EINTR:when=2", 0, success, "",
                 Left::emptied, 3000},
        FaultRow{"write_fails", 3000, "dst", "inject=write:error=EIO:when=2", 1,
                 "greshka pri pisnaeto", "Unable to write: " + eio + "\n", Left::intact, 1024},
        // A write that moves nothing must not be retried for ever.
        FaultRow{"write_moves_nothing", 3000, "dst", "inject=write:retval=0:when=2", 1,
                 "greshka pri pisnaeto", "Unable to write: " + err_text(ENOSPC) + "\n",
                 Left::intact, 1024},
        FaultRow{"write_interrupted", 3000, "dst", "inject=write:error=EINTR:when=1", 0, success,
                 "", Left::emptied, 3000},
        FaultRow{"sync_fails", 3000, "dst", "inject=fsync:error=EIO", 1, "",
                 "Unable to sync: " + eio + "\n", Left::intact, 3000},
        FaultRow{"emptying_destination_fails", 3000, "dst", "inject=ftruncate:error=EIO", 1,
                 "ne moje da se syzdade", "Hym ->: " + eio + "\n", Left::intact, 0},
        FaultRow{"reopen_fails", 3000, "src", "inject=openat:error=EACCES:when=2", 1, "",
                 "Unable to open with O_TRUNC: " + err_text(EACCES) + "\n", Left::intact, 3000},
        FaultRow{"emptying_source_fails", 3000, "src", "inject=ftruncate:error=EIO", 1, "",
                 "Unable to open with O_TRUNC: " + eio + "\n", Left::intact, 3000},
        // The move is complete; only the status tells of the failed close.
        FaultRow{"final_close_fails", 3000, "src", "inject=close:error=EIO:when=2", 255, success,
                 "", Left::emptied, 3000}),
    row_name<FaultRow>);

// ---------------------------------------------------------------------------
// The source changing while the tool runs. strace holds the tool at its
// reopen of the source, after the copy has reached DST and been synced.

constexpr auto hold_reopen = "delay_enter=3000000";

struct RaceRow {
    std::string name;
    std::function<void(const std::string &src)> meanwhile;
    int status;
    std::string err;
    std::optional<std::string> src;         // what is left at the source path
    std::string dst_extra;                  // what DST holds beyond the copy
    std::vector<std::string> more_strace{}; // further faults
};

class SourceChanges : public CopytruncTable<RaceRow> {};

TEST_P(SourceChanges, LoseNothing) {
    const RaceRow &row = GetParam();
    const std::string data = pattern(10 * 1024 + 5);
    put(at("src"), data);
    put(at("dst"), "");
    std::vector<std::string> strace = {"-P", at("src"), "-P", at("dst"), "-e",
                                       // openats: the source, DST, the reopen
                                       "inject=openat:"s + hold_reopen + ":when=3"};
    strace.insert(strace.end(), row.more_strace.begin(), row.more_strace.end());

    const Outcome o =
        run({.args = {at("src"), at("dst")}, .strace = strace, .during = [&](pid_t) {
                 ASSERT_TRUE(wait_until([&] { return fs::file_size(at("dst")) == data.size(); }));
                 row.meanwhile(at("src"));
             }});

    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(o.out, row.status == 0 ? success : "");
    EXPECT_TRUE(holds(slurp(at("src")), row.src));
    EXPECT_TRUE(holds(slurp(at("dst")), data + row.dst_extra));
}

void append(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

const std::string appended = pattern(2500, 7);
const std::string changed = "Unable to open with O_TRUNC: source changed during the copy\n";

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, SourceChanges,
    ::testing::Values(RaceRow{"appended", [](const std::string &src) { append(src, appended); }, 0,
                              "", "", appended},
                      // The tail is moved and the source emptied before the second sync
                      // fails: nothing is lost, but the status says the sync failed.
                      RaceRow{"appended_then_sync_fails",
                              [](const std::string &src) { append(src, appended); },
                              1,
                              "Unable to sync: " + eio + "\n",
                              "",
                              appended,
                              {"-e", "inject=fsync:error=EIO:when=2"}},
                      RaceRow{"replaced",
                              [](const std::string &src) {
                                  put(src + ".new", pattern(20000, 9)); // longer than the copy
                                  fs::rename(src + ".new", src);
                              },
                              1, changed, pattern(20000, 9), ""},
                      RaceRow{"shrunk", [](const std::string &src) { fs::resize_file(src, 10); }, 1,
                              changed, pattern(10), ""},
                      RaceRow{"removed", [](const std::string &src) { fs::remove(src); }, 1,
                              "Unable to open with O_TRUNC: " + err_text(ENOENT) + "\n",
                              std::nullopt, ""}),
    row_name<RaceRow>);

// ---------------------------------------------------------------------------
// Permissions, as uid 65534 (root ignores permission bits)

struct PermissionRow {
    std::string name;
    mode_t src_mode;
    std::optional<mode_t> dst_mode; // an existing destination
    std::string out;
    std::string err;
    bool copied;
};

class Permissions : public CopytruncTable<PermissionRow> {};

TEST_P(Permissions, DeniedStepsKeepBothFiles) {
    const PermissionRow &row = GetParam();
    const std::string data = pattern(3000);
    const std::string old = pattern(100, 3);
    put(at("src"), data, row.src_mode);
    if (row.dst_mode) {
        put(at("dst"), old, *row.dst_mode);
    }
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);

    const Outcome o = run({.args = {at("src"), at("dst")}, .unprivileged = true});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
    ASSERT_EQ(chmod(at("src").c_str(), 0644), 0); // so that we may read it back
    EXPECT_TRUE(holds(slurp(at("src")), data));
    EXPECT_TRUE(holds(slurp(at("dst")), row.copied
                                            ? std::optional(data)
                                            : (row.dst_mode ? std::optional(old) : std::nullopt)));
}

const std::string denied = err_text(EACCES);

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, Permissions,
    ::testing::Values(PermissionRow{"source_not_readable", 0200, std::nullopt,
                                    "ne moje da se otvori", "", false},
                      PermissionRow{"destination_not_writable", 0644, 0444, "ne moje da se syzdade",
                                    "Hym ->: " + denied + "\n", false},
                      // Copied in full; only the emptying is refused.
                      PermissionRow{"source_not_writable", 0444, std::nullopt, "",
                                    "Unable to open with O_TRUNC: " + denied + "\n", true}),
    row_name<PermissionRow>);

} // namespace
