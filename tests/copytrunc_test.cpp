// Black-box tests: every case runs the built binary in a scratch directory and
// judges it by its status, its two output streams and the files it leaves.
// Faults are real ones wherever the system can make them: /dev/full,
// RLIMIT_FSIZE, strace's fault injection, an unprivileged uid.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
    std::string trace{};               // where strace writes its trace: empty, a file of its own
    bool may_inject_nothing = false;   // the faults asked for are there only with some calls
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

// A fault asked of strace must have been made, or a row could pass for
// want of it: its trace must show the call it held back or failed.
bool injects(const std::vector<std::string> &strace) {
    return std::any_of(strace.begin(), strace.end(),
                       [](const std::string &w) { return w.find("inject=") != std::string::npos; });
}

std::string own_trace_file() {
    std::string templ = (fs::temp_directory_path() / "copytrunc-trace.XXXXXX").string();
    const int fd = mkstemp(templ.data());
    if (fd == -1) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return "/dev/null";
    }
    fchmod(fd, 0666); // strace may run as the other user
    close(fd);
    return templ;
}

Outcome run(const Invocation &r) {
    std::vector<std::string> words;
    const std::string trace = !r.trace.empty() ? r.trace : r.strace.empty() ? "" : own_trace_file();
    if (!r.strace.empty()) {
        words = {STRACE_BIN, "-qq", "-o", trace};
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
            // SIGXFSZ keeps its default action: the tool itself must turn
            // the limit into a short write and EFBIG.
            signal(SIGXFSZ, SIG_DFL);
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
    if (injects(r.strace) && !r.may_inject_nothing) {
        const std::string traced = slurp(trace).value_or("");
        EXPECT_TRUE(traced.find("(INJECTED)") != std::string::npos ||
                    traced.find("(DELAYED)") != std::string::npos)
            << "strace made none of the faults asked for";
    }
    if (r.trace.empty() && !trace.empty()) {
        std::remove(trace.c_str());
    }
    return o;
}

// copytrunc SRC /dev/stdout, with standard output a pipe that the test drains.
Outcome run_into_pipe(const std::string &src, std::string &piped) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    return run({.args = {src, "/dev/stdout"}, .stdout_fd = pipe_fds[1], .during = [&](pid_t) {
                    close(pipe_fds[1]);
                    char buf[65536];
                    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
                        piped.append(buf, static_cast<std::size_t>(n));
                    }
                    close(pipe_fds[0]);
                }});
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

    // strace -P options for "src", "dst", "dir", or "all" three, then more.
    // As root the tool opens names from a directory descriptor it holds,
    // which strace matches by the directory; as anyone else by the whole
    // path: with all three traced, the same opens count either way.
    std::vector<std::string> traced(const std::string &which,
                                    const std::vector<std::string> &more) const {
        std::vector<std::string> words;
        for (const std::string name : {"src", "dst", "dir"}) {
            if (which == name || which == "all") {
                words.insert(words.end(), {"-P", name == "dir" ? dir : at(name)});
            }
        }
        words.insert(words.end(), more.begin(), more.end());
        return words;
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

TEST_F(Copytrunc, MovesEachByteOnceThenEmptiesRightAfterTheLastLook) {
    const std::string data = pattern(2 * 1024 + 452);
    put(at("src"), data);
    const Invocation r{.args = {at("src"), at("dst")},
                       .strace = {"-s0", "-e",
                                  "trace=openat,read,write,fsync,ftruncate,close,lseek,fcntl,"
                                  "flock,pread64,pwrite64,newfstatat,statx,copy_file_range,"
                                  "ioctl",
                                  "-P", at("src"), "-P", at("dst"), "-P", dir},
                       .trace = at("trace")};

    const Outcome o = run(r);
    ASSERT_EQ(o.status, 0) << o.err;

    // One token per call: its name, and what it returned where that is the
    // point (the chunk sizes), its open flags, or its operation.
    std::vector<std::string> calls;
    const std::regex line(R"(^(\w+)\((.*)\)\s+= (-?\d+))");
    const std::regex operation(R"(SEEK_\w+|LOCK_[A-Z_|]+|F_OFD_\w+|F_SETLK)");
    std::istringstream trace(slurp(at("trace")).value_or(""));
    for (std::string l; std::getline(trace, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) {
            continue;
        }
        const std::string name = m[1];
        const std::string args = m[2];
        std::smatch op;
        if (name == "read" || name == "write" || name == "pread64" || name == "pwrite64" ||
            name == "copy_file_range") {
            calls.push_back(name + " " + m[3].str());
        } else if (name == "openat") {
            calls.push_back(args.find("O_DIRECTORY") != std::string::npos ? "openat directory"
                            : args.find("O_RDWR") != std::string::npos    ? "openat rdwr"
                            : args.find("O_CREAT") != std::string::npos   ? "openat creat"
                            : args.find("O_WRONLY") != std::string::npos  ? "openat wronly"
                                                                          : "openat rdonly");
            EXPECT_EQ(args.find("O_TRUNC"), std::string::npos) << l;
        } else if (name == "newfstatat") {
            calls.emplace_back("fstat");
        } else if (std::regex_search(args, op, operation)) {
            calls.push_back(name + " " + op.str());
        } else {
            calls.push_back(name);
        }
    }
    // Each path is walked from directory descriptors, each directory and
    // entry on the way looked at; strace shows those in the sandbox.
    // Without the Linux-only calls: lengths from fstat, a process-owned run
    // lock that no second open in the same process can test.
#ifdef COPYTRUNC_PORTABLE
    const std::string look = "fstat";
    const std::vector<std::string> run_lock = {"fcntl F_SETLK"};
#else
    const std::string look = "statx";
    const std::vector<std::string> run_lock = {"fcntl F_OFD_SETLK", "fcntl F_OFD_SETLK"};
#endif
    // DST's entry is looked at first, to know whether it is standard output
    // before any message; then SRC's, each walk looking at the directory
    // first.
    std::vector<std::string> expected(4, "fstat");
    // open SRC, look at its length past any cache, and mark its first page
    expected.insert(expected.end(), {"openat rdonly", look});
#ifndef COPYTRUNC_PORTABLE
    expected.emplace_back("lseek SEEK_DATA");
#endif
    // the run lock, taken with the descriptor that will empty SRC, and a
    // lock from another open that it must keep out
    expected.insert(expected.end(), {"openat wronly", "fstat"});
    expected.insert(expected.end(), run_lock.begin(), run_lock.end());
    // DST created, checked and emptied; the copy: one extent, its whole
    // blocks too few to share, moved once, in the kernel where it can, and
    // its first and last chunks kept
    expected.insert(expected.end(), {"openat creat", "fstat", "ftruncate", "lseek SEEK_DATA",
                                     "lseek SEEK_HOLE", "fstat"});
#ifdef COPYTRUNC_PORTABLE
    expected.insert(expected.end(), {"pread64 2500", "pwrite64 2500"});
#else
    expected.insert(expected.end(), {"copy_file_range 2500", "pread64 2500", "pread64 1024"});
#endif
    expected.insert(
        expected.end(),
        {// DST and its name on storage
         "fsync", "openat directory", "fsync", "close",
         // SRC's name still leads to it, its length, and the first and last
         // chunks copied still where they were; the same under the writers'
         // lock; then a look that waits for a write in progress, one at the
         // length, and the emptying right after it
         "fstat", look, "pread64 1024", "pread64 1024", "flock LOCK_EX|LOCK_NB", "fstat",
         "pread64 1024", "pread64 1024", "lseek SEEK_DATA", look, "ftruncate", "flock LOCK_UN",
         // the emptying on storage, then the closes
         "fsync", "close", "close", "close"});
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(holds(slurp(at("dst")), data));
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

TEST_F(Copytrunc, NullDeviceAsBothDestinationAndStandardOutputKeepsStandardErrorQuiet) {
    // copytrunc log /dev/null >/dev/null in a cron job: the success line is
    // thrown away with the data, not mailed from standard error every run.
    put(at("src"), pattern(3000));
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_NE(null, -1);

    const Outcome o = run({.args = {at("src"), "/dev/null"}, .stdout_fd = null});
    close(null);

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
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
    std::string piped;

    const Outcome o = run_into_pipe(at("src"), piped);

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
        // The move is done when the success line meets the closed pipe:
        // said on standard error, with the status left 0, since a retry
        // would empty DST, the only copy.
        GoneReaderRow{"after_the_move", "", 0,
                      "Unable to write the success line: " + err_text(EPIPE) + "\n", true},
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
    // Open to uid 65534; root refuses to work in a directory others may write.
    if (row.unprivileged) {
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    }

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
    EXPECT_TRUE(holds(slurp(at("dst")), "")) << "the partial copy must be given back";
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, FileSizeLimit,
                         ::testing::Values(
                             // 1500 gives a short write of 476: the rest of the
                             // chunk must be retried, and that is what fails.
                             LimitRow{"after_a_short_write", 1500},
                             LimitRow{"on_a_chunk_boundary", 2048}),
                         row_name<LimitRow>);

// The copy through the process's own buffer, which a pipe, a terminal or an
// appending archive get: the faster ways, refused as another file system
// refuses them.
const std::vector<std::string> through_the_buffer = {"-e",
                                                     "inject=copy_file_range,ioctl:error=EXDEV"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Copytrunc, ShortWriteIsFinishedBeforeTheNextRead) {
    // strace makes the first write report 476 bytes while writing none. A
    // tool that writes the rest leaves exactly those 476 bytes out, as a
    // hole; one that goes on to the next read leaves out the whole rest.
    const std::string data = pattern(300000);
    put(at("src"), data);
    put(at("dst"), "");

    const Outcome o =
        run({.args = {at("src"), at("dst")},
             .strace = plus({"-P", at("dst"), "-P", at("src"), "-e",
                             "inject=pwrite64:retval=476:when=1"},
                            through_the_buffer)});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, success);
    EXPECT_TRUE(holds(slurp(at("dst")), std::string(476, '\0') + data.substr(476)));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

// ---------------------------------------------------------------------------
// Injected system call failures

enum class Left { intact, emptied };

struct FaultRow {
    std::string name;
    std::size_t size;
    std::string path; // "src", "dst", "dir" (their directory) or "all": where strace aims
    std::string inject;
    int status;
    std::string out;
    std::string err;
    Left src;
    std::size_t dst_bytes; // how much of the source DST must hold; a copy that
                           // could not be written or synced is given back
    std::vector<std::string> more_strace{};
    bool linux_only = false; // the call failed is one only the Linux build makes
};

class InjectedFault : public CopytruncTable<FaultRow> {};

TEST_P(InjectedFault, EndsWithTheSourceIntactUnlessTheMoveIsDone) {
    const FaultRow &row = GetParam();
#ifdef COPYTRUNC_PORTABLE
    if (row.linux_only) {
        GTEST_SKIP() << "the call failed here is one only the Linux build makes";
    }
#endif
    const std::string data = pattern(row.size);
    put(at("src"), data);
    put(at("dst"), ""); // strace matches only paths that exist when it starts

    const Outcome o = run({.args = {at("src"), at("dst")},
                           .strace = traced(row.path, plus({"-e", row.inject}, row.more_strace))});

    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
    EXPECT_TRUE(holds(slurp(at("src")), row.src == Left::intact ? data : ""));
    EXPECT_TRUE(holds(slurp(at("dst")), data.substr(0, row.dst_bytes)));
}

const std::string eio = err_text(EIO);

// The copy's first lookup of SRC's extents; with the Linux-only calls, the
// one that marks SRC's first page comes before it. And the reads that check
// SRC after the copy: with those calls, the copy in the kernel reads its
// first and last chunks back first (one read, for a file of one chunk).
#ifdef COPYTRUNC_PORTABLE
const std::string first_extent_lookup = "1";
const std::string first_check_read = "2";
const std::string lock_check_read = "3";
#else
const std::string first_extent_lookup = "2";
const std::string first_check_read = "3";
const std::string lock_check_read = "4";
#endif

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, InjectedFault,
    ::testing::Values(
        // The buffer's second read of 256 KiB.
        FaultRow{"read_fails", 300000, "src", "inject=pread64:error=EIO:when=2", 1, "",
                 "Unable to read: " + eio + "\n", Left::intact, 262144, through_the_buffer},
        // The reads that check that SRC still starts as copied, after the
        // copy and under the writers' lock.
        FaultRow{"check_read_fails", 1024, "src",
                 "inject=pread64:error=EIO:when=" + first_check_read, 1, "",
                 "Unable to read: " + eio + "\n", Left::intact, 1024},
        FaultRow{"check_read_under_the_lock_fails", 1024, "src",
                 "inject=pread64:error=EIO:when=" + lock_check_read, 1, "",
                 "Unable to read: " + eio + "\n", Left::intact, 1024},
        FaultRow{"extent_lookup_fails", 3000, "src",
                 "inject=lseek:error=EIO:when=" + first_extent_lookup, 1, "",
                 "Unable to read: " + eio + "\n", Left::intact, 0},
        // A file system that cannot tell holes from data is read plainly.
        FaultRow{"no_extents_on_this_file_system", 3000, "src", "inject=lseek:error=EINVAL", 0,
                 success, "", Left::emptied, 3000},
        // A copy in the kernel that fails is done again through the buffer,
        // which would say what a real failure was.
        FaultRow{"copy_in_the_kernel_fails", 300000, "src", "inject=copy_file_range:error=EIO", 0,
                 success, "", Left::emptied, 300000, {}, true},
        FaultRow{"read_interrupted", 3000, "src", "inject=pread64:error=EINTR:when=1", 0, success,
                 "", Left::emptied, 3000, through_the_buffer},
        FaultRow{"write_fails", 300000, "dst", "inject=pwrite64:error=EIO:when=2", 1,
                 "greshka pri pisnaeto", "Unable to write: " + eio + "\n", Left::intact, 0,
                 through_the_buffer},
        // A write that moves nothing must not be retried for ever.
        FaultRow{"write_moves_nothing", 3000, "dst", "inject=pwrite64:retval=0:when=1", 1,
                 "greshka pri pisnaeto", "Unable to write: " + err_text(ENOSPC) + "\n",
                 Left::intact, 0, through_the_buffer},
        FaultRow{"write_interrupted", 3000, "dst", "inject=pwrite64:error=EINTR:when=1", 0, success,
                 "", Left::emptied, 3000, through_the_buffer},
        FaultRow{"sync_fails", 3000, "dst", "inject=fsync:error=EIO", 1, "",
                 "Unable to sync: " + eio + "\n", Left::intact, 0},
        FaultRow{"directory_sync_fails", 3000, "dir", "inject=fsync:error=EIO", 1, "",
                 "Unable to sync: " + eio + "\n", Left::intact, 0},
        // SRC is empty, but not yet on storage: no success may be claimed.
        FaultRow{"source_sync_fails", 3000, "src", "inject=fsync:error=EIO", 1, "",
                 "Unable to sync: " + eio + "\n", Left::emptied, 3000},
        FaultRow{"emptying_destination_fails", 3000, "dst", "inject=ftruncate:error=EIO", 1,
                 "ne moje da se syzdade", "Hym ->: " + eio + "\n", Left::intact, 0},
        // The opens: SRC, DST (looked at), SRC for writing, for the run
        // lock and the emptying: a source that cannot be emptied is still
        // copied, then refused.
        FaultRow{"write_open_fails", 3000, "all", "inject=openat:error=EACCES:when=3", 1, "",
                 "Unable to open with O_TRUNC: " + err_text(EACCES) + "\n", Left::intact, 3000},
        FaultRow{"emptying_source_fails", 3000, "src", "inject=ftruncate:error=EIO", 1, "",
                 "Unable to open with O_TRUNC: " + eio + "\n", Left::intact, 3000},
        // The move is complete; only the status tells of the failed close.
        FaultRow{"final_close_fails", 3000, "src", "inject=close:error=EIO:when=2", 255, success,
                 "", Left::emptied, 3000}),
    row_name<FaultRow>);

// ---------------------------------------------------------------------------
// The source changing while the tool runs. strace holds the tool once the
// copy has reached DST and been synced: at the close of DST's directory,
// the second close (the first is DST's, looked at).

const std::vector<std::string> hold_after_the_copy = {"-e",
                                                      "inject=close:delay_exit=3000000:when=2"};

struct RaceRow {
    std::string name;
    std::function<void(const std::string &src)> meanwhile;
    int status;
    std::string err;
    std::optional<std::string> src;         // what is left at the source path
    std::string dst_extra;                  // what DST holds beyond the copy
    std::vector<std::string> more_strace{}; // further faults
    std::optional<std::string> dst{};       // what DST holds, when not the copy and more
    std::optional<std::string> start{};     // what SRC holds at first, when not race_data
    bool linux_only = false; // only the marks of the Linux-only calls can tell
};

const std::string race_data = pattern(10 * 1024 + 5);

class SourceChanges : public CopytruncTable<RaceRow> {};

TEST_P(SourceChanges, LoseNothing) {
    const RaceRow &row = GetParam();
#ifdef COPYTRUNC_PORTABLE
    if (row.linux_only) {
        GTEST_SKIP() << "only the marks of the Linux-only calls see an emptying that the same "
                        "bytes follow";
    }
#endif
    const std::string &data = row.start ? *row.start : race_data;
    put(at("src"), data);
    put(at("dst"), "");
    std::vector<std::string> strace = traced("all", hold_after_the_copy);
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
    EXPECT_TRUE(holds(slurp(at("dst")), row.dst.value_or(data + row.dst_extra)));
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
                      // The tail is synced before the emptying, so that a crash
                      // after it could cost only the last pass.
                      RaceRow{"appended_then_sync_fails",
                              [](const std::string &src) { append(src, appended); },
                              1,
                              "Unable to sync: " + eio + "\n",
                              race_data + appended,
                              "",
                              // DST's, its directory's, then the tail's
                              {"-e", "inject=fsync:error=EIO:when=3"},
                              ""},
                      RaceRow{"replaced",
                              [](const std::string &src) {
                                  put(src + ".new", pattern(20000, 9)); // longer than the copy
                                  fs::rename(src + ".new", src);
                              },
                              1, changed, pattern(20000, 9), ""},
                      // A writer without O_APPEND after someone else's emptying.
                      RaceRow{"appended_after_a_hole",
                              [](const std::string &src) {
                                  const int fd = open(src.c_str(), O_WRONLY | O_CLOEXEC);
                                  ASSERT_NE(fd, -1);
                                  ASSERT_EQ(pwrite(fd, appended.data(), appended.size(),
                                                   static_cast<off_t>(fs::file_size(src)) + 65536),
                                            static_cast<ssize_t>(appended.size()));
                                  close(fd);
                              },
                              0, "", "", std::string(65536, '\0') + appended},
                      // Another rotator's emptying, then new lines: a length check
                      // alone would take them for a continuation.
                      RaceRow{"emptied_and_regrown",
                              [](const std::string &src) {
                                  fs::resize_file(src, 0);
                                  append(src, pattern(20000, 5));
                              },
                              1, changed, pattern(20000, 5), ""},
                      RaceRow{"shrunk", [](const std::string &src) { fs::resize_file(src, 10); }, 1,
                              changed, pattern(10), ""},
                      RaceRow{"removed", [](const std::string &src) { fs::remove(src); }, 1,
                              "Unable to open with O_TRUNC: " + err_text(ENOENT) + "\n",
                              std::nullopt, ""}),
    row_name<RaceRow>);

TEST_F(Copytrunc, EmptiedAndRegrownDuringTheCopyIsNotEmptied) {
    // Held at its second read, the tool has copied 256 KiB when the file is
    // emptied and regrows past its old length: the reads that follow find
    // data, just not the data that was there.
    const std::string data = pattern(600000);
    const std::string regrown = pattern(1000000, 5);
    put(at("src"), data);
    put(at("dst"), "");

    const Outcome o = run(
        {.args = {at("src"), at("dst")},
         .strace = plus({"-P", at("src"), "-e", "inject=pread64:delay_enter=500000:when=2"},
                        through_the_buffer),
         .during = [&](pid_t) {
             ASSERT_TRUE(wait_until([&] { return fs::file_size(at("dst")) == 262144; }));
             fs::resize_file(at("src"), 0);
             append(at("src"), regrown);
         }});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, changed);
    EXPECT_TRUE(holds(slurp(at("src")), regrown));
}

TEST_F(Copytrunc, ASecondRunOnTheSameSourceIsRefusedBeforeItTouchesItsDestination) {
    const std::string data = pattern(10 * 1024 + 5);
    const std::string archive = pattern(777, 4);
    put(at("src"), data);
    put(at("dst"), "");
    put(at("other"), archive);
    Outcome second;

    const Outcome first =
        run({.args = {at("src"), at("dst")},
             .strace = traced("all", hold_after_the_copy),
             .during = [&](pid_t) {
                 ASSERT_TRUE(wait_until([&] { return fs::file_size(at("dst")) == data.size(); }));
                 second = run({.args = {at("src"), at("other")}});
             }});

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Unable to open: another run is moving the source\n");
    EXPECT_EQ(second.out, "ne moje da se otvori");
    EXPECT_TRUE(holds(slurp(at("other")), archive)) << "the refused run must not empty its DST";
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(holds(slurp(at("dst")), data));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

// ---------------------------------------------------------------------------
// Writers that lock with flock(2)

TEST_F(Copytrunc, AWriterThatLocksEachWriteLosesNothingAtTheEmptying) {
    // The writer holds its lock while the tool reaches the emptying, then
    // writes one more line and lets go. That line must be moved: emptying
    // without the lock would leave it behind in SRC, and would lose it had it
    // come one call later.
    const std::string data = pattern(3000);
    const std::string late = "written under the lock\n";
    put(at("src"), data);
    const int writer = open(at("src").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(writer, -1);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    const Outcome o = run({.args = {at("src"), at("dst")}, .during = [&](pid_t) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(40));
                               EXPECT_EQ(write(writer, late.data(), late.size()),
                                         static_cast<ssize_t>(late.size()));
                               flock(writer, LOCK_UN);
                           }});
    close(writer);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(holds(slurp(at("dst")), data + late));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

TEST_F(Copytrunc, AWriterThatNeverLetsGoOfItsLockDoesNotStallTheRun) {
    const std::string data = pattern(3000);
    put(at("src"), data);
    const int writer = open(at("src").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(writer, -1);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    const Outcome o = run({.args = {at("src"), at("dst")}});
    close(writer);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, success);
    EXPECT_TRUE(holds(slurp(at("dst")), data));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

TEST_F(Copytrunc, AWriterThatOutrunsTheCopyStopsItBeforeTheEmptying) {
    // Each write to DST is slowed to 50 ms, about 5 MB/s, while the writer
    // adds 64 KiB every 5 ms: without a bound the run would never end.
    const std::string data = pattern(64 << 10);
    put(at("src"), data);
    put(at("dst"), "");
    std::string written = data;
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        const int fd = open(at("src").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (unsigned i = 1; !stop; ++i) {
            const std::string more = pattern(64 << 10, i);
            if (write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) {
                break;
            }
            written += more;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
    });

    const Outcome o = run({.args = {at("src"), at("dst")},
                           .strace = plus({"-P", at("dst"), "-P", at("src"), "-e",
                                           "inject=pwrite64:delay_exit=50000"},
                                          through_the_buffer)});
    stop = true;
    writer.join();

    EXPECT_EQ(o.status, 1);
    // Said with both paces, the writer's the faster.
    std::smatch paces;
    ASSERT_TRUE(std::regex_match(o.err, paces,
                                 std::regex("Unable to open with O_TRUNC: source grows faster than "
                                            "it is copied: ([0-9]+) bytes/s written, ([0-9]+) "
                                            "bytes/s copied\n")))
        << o.err;
    EXPECT_GT(std::stoll(paces[1]), std::stoll(paces[2])) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(holds(slurp(at("src")), written)) << "SRC must be kept whole";
}

// ---------------------------------------------------------------------------
// Sparse sources: a writer without O_APPEND leaves a hole after an emptying

struct Extent {
    off_t at;
    std::string bytes;
};

struct SparseRow {
    std::string name;
    off_t size;
    std::vector<Extent> data;
    std::string err;
};

class SparseSource : public CopytruncTable<SparseRow> {
  protected:
    void make_source() {
        const int fd = open(at("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_NE(fd, -1);
        for (const Extent &e : GetParam().data) {
            ASSERT_EQ(pwrite(fd, e.bytes.data(), e.bytes.size(), e.at),
                      static_cast<ssize_t>(e.bytes.size()));
        }
        ASSERT_EQ(ftruncate(fd, GetParam().size), 0);
        ASSERT_EQ(close(fd), 0);
    }

    // What SRC reads as, for the rows small enough to compare whole.
    std::string expected() const {
        std::string s(static_cast<std::size_t>(GetParam().size), '\0');
        for (const Extent &e : GetParam().data) {
            s.replace(static_cast<std::size_t>(e.at), e.bytes.size(), e.bytes);
        }
        return s;
    }

    static blkcnt_t blocks_of(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_blocks;
    }
};

TEST_P(SparseSource, IsMovedWithItsHolesIntoAFile) {
    const SparseRow &row = GetParam();
    make_source();
    const blkcnt_t src_blocks = blocks_of(at("src"));

    const Outcome o = run({.args = {at("src"), at("dst")}});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, success);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(fs::file_size(at("dst")), static_cast<std::uintmax_t>(row.size));
    EXPECT_LE(blocks_of(at("dst")), src_blocks) << "DST must not allocate the holes";
    if (row.size <= (16 << 20)) {
        EXPECT_TRUE(holds(slurp(at("dst")), expected()));
    } else {
        const int fd = open(at("dst").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        for (const Extent &e : row.data) {
            std::string back(e.bytes.size(), '\0');
            EXPECT_EQ(pread(fd, back.data(), back.size(), e.at), static_cast<ssize_t>(back.size()));
            EXPECT_TRUE(holds(back, e.bytes)) << "at " << e.at;
        }
        close(fd);
    }
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

// A pipe gets every zero, so only the rows small enough to read whole.
class SparseSourceIntoAPipe : public SparseSource {};

TEST_P(SparseSourceIntoAPipe, GetsZerosForTheHoles) {
    const SparseRow &row = GetParam();
    make_source();
    std::string piped;

    const Outcome o = run_into_pipe(at("src"), piped);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, row.err + success);
    EXPECT_TRUE(holds(piped, expected()));
}

std::string hole_warning(off_t n) {
    return "Warning: source starts with a hole of " + std::to_string(n) +
           " bytes: its writer does not open it with O_APPEND\n";
}

constexpr off_t gib = off_t{1} << 30;

const std::vector<SparseRow> small_sparse_rows = {
    SparseRow{"leading_hole_then_lines",
              (1 << 20) + 4000,
              {{1 << 20, pattern(4000, 2)}},
              hole_warning(1 << 20)},
    // The warning counts to the first byte written, not to its block.
    SparseRow{"leading_hole_not_on_a_block_boundary",
              (1 << 20) + 10000 + 4000,
              {{(1 << 20) + 10000, pattern(4000, 3)}},
              hole_warning((1 << 20) + 10000)},
    SparseRow{"holes_inside_and_at_the_end",
              3 << 20,
              {{0, pattern(3000)}, {1 << 20, pattern(5000, 1)}},
              ""},
    SparseRow{"nothing_but_a_hole", 1 << 20, {}, hole_warning(1 << 20)}};

INSTANTIATE_TEST_SUITE_P(Copytrunc, SparseSource,
                         ::testing::Values(
                             // truncate -s 8G src; echo data >> src: past 4 GiB, and cheap only if
                             // the hole is skipped
                             SparseRow{"leading_hole_of_8_GiB",
                                       8 * gib + 5,
                                       {{8 * gib, "data\n"}},
                                       hole_warning(8 * gib)}),
                         row_name<SparseRow>);
INSTANTIATE_TEST_SUITE_P(Small, SparseSource, ::testing::ValuesIn(small_sparse_rows),
                         row_name<SparseRow>);
INSTANTIATE_TEST_SUITE_P(Copytrunc, SparseSourceIntoAPipe, ::testing::ValuesIn(small_sparse_rows),
                         row_name<SparseRow>);

// ---------------------------------------------------------------------------
// DST as the file standard output is open on

struct ArchiveRow {
    std::string name;
    std::string dst; // empty: the archive's own path
    bool sparse;     // the source starts with a hole
};

class AppendingArchive : public CopytruncTable<ArchiveRow> {};

TEST_P(AppendingArchive, KeepsWhatItHeldAndGetsTheMoveAppended) {
    // copytrunc app.log /dev/stdout >> archive
    const ArchiveRow &row = GetParam();
    const std::string earlier = pattern(5000, 8);
    const std::string data = pattern(3000, 1);
    const std::string moved = row.sparse ? std::string(65536, '\0') + data : data;
    put(at("archive"), earlier);
    if (row.sparse) {
        put(at("src"), "");
        const int fd = open(at("src").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 65536), static_cast<ssize_t>(data.size()));
        close(fd);
    } else {
        put(at("src"), data);
    }
    const int fd = open(at("archive").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(fd, -1);

    const Outcome o =
        run({.args = {at("src"), row.dst.empty() ? at("archive") : row.dst}, .stdout_fd = fd});
    close(fd);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, (row.sparse ? hole_warning(65536) : "") + success);
    EXPECT_TRUE(holds(slurp(at("archive")), earlier + moved));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
    if (row.sparse) {
        struct stat st {};
        ASSERT_EQ(stat(at("archive").c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 65536) << "the hole must stay a hole in the archive";
    }
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, AppendingArchive,
                         ::testing::Values(ArchiveRow{"through_dev_stdout", "/dev/stdout", false},
                                           ArchiveRow{"by_its_own_name", "", false},
                                           ArchiveRow{"from_a_sparse_source", "/dev/stdout", true}),
                         row_name<ArchiveRow>);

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

// ---------------------------------------------------------------------------
// An application that empties its log at restart and starts it with a fixed
// banner: the regrown file starts as the copy did, so only a look further in
// tells it from the file that was copied.

const std::string banner = race_data.substr(0, 1024);

INSTANTIATE_TEST_SUITE_P(
    RestartBanner, SourceChanges,
    ::testing::Values(RaceRow{"regrown_longer",
                              [](const std::string &src) {
                                  fs::resize_file(src, 0);
                                  append(src, banner + pattern(20000, 5));
                              },
                              1, changed, banner + pattern(20000, 5), ""},
                      // Nothing in the length tells of the restart.
                      RaceRow{"regrown_to_the_same_length",
                              [](const std::string &src) {
                                  fs::resize_file(src, 0);
                                  append(src, banner + pattern(race_data.size() - 1024, 5));
                              },
                              1, changed, banner + pattern(race_data.size() - 1024, 5), ""}),
    row_name<RaceRow>);

// ---------------------------------------------------------------------------
// The success line after a complete move

struct SuccessLineRow {
    std::string name;
    std::string stdout_path;
    std::vector<std::string> strace;
    int errnum;
};

class SuccessLineNotWritten : public CopytruncTable<SuccessLineRow> {};

TEST_P(SuccessLineNotWritten, IsReportedWithTheStatusStillZero) {
    // A non-zero status would invite a retry, and the retry would empty DST,
    // which now holds the only copy.
    const SuccessLineRow &row = GetParam();
    const std::string data = pattern(3000);
    put(at("src"), data);
    const int fd = open(row.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1) << row.stdout_path;

    const Outcome o = run({.args = {at("src"), at("dst")}, .strace = row.strace, .stdout_fd = fd});
    close(fd);

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Unable to write the success line: " + err_text(row.errnum) + "\n");
    EXPECT_TRUE(holds(slurp(at("dst")), data));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, SuccessLineNotWritten,
    ::testing::Values(SuccessLineRow{"full_device", "/dev/full", {}, ENOSPC},
                      SuccessLineRow{"write_fails",
                                     "/dev/null",
                                     {"-P", "/dev/null", "-e", "inject=write:error=EIO"},
                                     EIO}),
    row_name<SuccessLineRow>);

// ---------------------------------------------------------------------------
// copytrunc app.log /dev/stdout >> archive: a refusal must not leave its
// message in the archive, where it would run into the next rotation's data.

struct ArchiveRefusalRow {
    std::string name;
    bool source_exists;
    bool another_run; // a first run is moving SRC meanwhile
    std::string err;
};

class RefusalIntoAnArchive : public CopytruncTable<ArchiveRefusalRow> {};

TEST_P(RefusalIntoAnArchive, PrintsEveryMessageOnStandardError) {
    const ArchiveRefusalRow &row = GetParam();
    const std::string data = pattern(10 * 1024 + 5);
    const std::string earlier = pattern(5000, 8);
    if (row.source_exists) {
        put(at("src"), data);
    }
    put(at("dst"), "");
    put(at("archive"), earlier);
    const int archive = open(at("archive").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(archive, -1);
    const Invocation into_archive{.args = {at("src"), "/dev/stdout"}, .stdout_fd = archive};

    Outcome o;
    if (row.another_run) {
        const Outcome first = run(
            {.args = {at("src"), at("dst")},
             .strace = traced("all", hold_after_the_copy),
             .during = [&](pid_t) {
                 ASSERT_TRUE(wait_until([&] { return fs::file_size(at("dst")) == data.size(); }));
                 o = run(into_archive);
             }});
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_TRUE(holds(slurp(at("dst")), data));
    } else {
        o = run(into_archive);
    }
    close(archive);

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, row.err);
    EXPECT_TRUE(holds(slurp(at("archive")), earlier)) << "the archive must be byte for byte as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, RefusalIntoAnArchive,
    ::testing::Values(ArchiveRefusalRow{"missing_source", false, false, "ne moje da se otvori"},
                      ArchiveRefusalRow{"another_run", true, true,
                                        "Unable to open: another run is moving the source\n"
                                        "ne moje da se otvori"}),
    row_name<ArchiveRefusalRow>);

TEST_F(Copytrunc, OwnerAppendsToAnArchiveThatRootOpened) {
    // runuser -u app -- copytrunc app.log /dev/stdout >> archive, in root's
    // shell: the archive is root's, and only the descriptor given lets the
    // log's owner write to it. Opening /dev/stdout again would be refused.
    if (geteuid() != 0) {
        if (const char *ci = std::getenv("CI"); ci != nullptr && ci == "true"s) {
            FAIL() << "not root: the archive must be opened by another user than the run's";
        }
        GTEST_SKIP() << "not root: the archive must be opened by another user than the run's";
    }
    const std::string data = pattern(3000, 1);
    const std::string earlier = pattern(5000, 8);
    put(at("src"), data, 0644);
    ASSERT_EQ(chown(at("src").c_str(), nobody, nobody), 0);
    put(at("archive"), earlier, 0644);
    const int archive = open(at("archive").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(archive, -1);

    const Outcome o = run({.args = {at("src"), "/dev/stdout"},
                           .unprivileged = true,
                           .stdout_fd = archive});
    close(archive);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, success);
    EXPECT_TRUE(holds(slurp(at("archive")), earlier + data)) << "the data, and nothing else";
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

// ---------------------------------------------------------------------------
// Busy logs: a writer that never pauses for as long as a flush takes

// Appends numbered lines of 16 bytes, one write(2) each, O_APPEND, each at
// its own time: `rate` a second, evenly, for as long as it runs.
class PacedWriter {
  public:
    PacedWriter(const std::string &path, double rate, std::size_t width = 16)
        : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)), width_(width) {
        EXPECT_NE(fd_, -1) << path;
        thread_ = std::thread([this, rate] { write_lines(rate); });
    }
    PacedWriter(const PacedWriter &) = delete;
    PacedWriter &operator=(const PacedWriter &) = delete;
    ~PacedWriter() {
        stop();
    }
    // How many lines were written, once stopped.
    std::size_t stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            close(fd_);
        }
        return lines_;
    }

  private:
    void write_lines(double rate) {
        std::string line(width_, '.');
        line.back() = '\n';
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; !stop_; ++i) {
            const auto due = start + std::chrono::nanoseconds(
                                         static_cast<long long>(1e9 * static_cast<double>(i) / rate));
            while (std::chrono::steady_clock::now() < due && !stop_) {
            }
            const std::string number = std::to_string(i);
            line.replace(0, 15, std::string(15 - number.size(), '0') + number);
            if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                ADD_FAILURE() << "the writer's write failed: " << std::strerror(errno);
                return;
            }
            lines_ = i + 1;
        }
    }

    int fd_;
    std::size_t width_;
    std::atomic<bool> stop_ = false;
    std::size_t lines_ = 0;
    std::thread thread_;
};

// What became of a writer's lines across the rotated files and the live one,
// in order: each must be found once, whole, in order; a gap where a file
// begins is a line lost at an emptying, any other gap one lost for good.
struct LineCount {
    std::size_t found = 0, at_emptying = 0, inside = 0, duplicated = 0, garbled = 0;
};

LineCount count_lines(const std::vector<std::string> &files, std::size_t lines,
                      std::size_t width = 16) {
    LineCount c;
    std::vector<bool> seen(lines, false);
    std::size_t want = 0;
    for (const std::string &f : files) {
        const std::string text = slurp(f).value_or("");
        bool first = true;
        for (std::size_t at = 0; at + width <= text.size(); at += width) {
            const std::string line = text.substr(at, width);
            if (line.back() != '\n' ||
                line.find_first_not_of("0123456789") != 15) {
                ++c.garbled;
                continue;
            }
            const std::size_t k = std::stoul(line.substr(0, 15));
            if (k >= lines || seen[k]) {
                ++c.duplicated;
                continue;
            }
            seen[k] = true;
            ++c.found;
            if (k > want) {
                (first && c.found > 1 ? c.at_emptying : c.inside) += k - want;
            }
            want = std::max(want, k + 1);
            first = false;
        }
        if (text.size() % width != 0) {
            ++c.garbled;
        }
    }
    c.inside += lines - want;
    return c;
}

// A directory on the disk the build is on, where a flush takes as long as
// a disk takes, not as a file system in memory.
class OnDisk : public ::testing::Test {
  protected:
    OnDisk() {
        std::string templ = (fs::current_path() / "copytrunc-disk.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        dir = templ;
    }
    ~OnDisk() override {
        remove_tree(dir);
    }
    OnDisk(const OnDisk &) = delete;
    OnDisk &operator=(const OnDisk &) = delete;

    std::string at(const std::string &name) const {
        return dir + "/" + name;
    }

    std::string dir;
};

struct BusyRow {
    std::string name;
    double rate; // lines a second
};

class BusyLog : public OnDisk, public ::testing::WithParamInterface<BusyRow> {};

TEST_P(BusyLog, RotatesEveryTimeLosingAtMostTheLineBeingWritten) {
    // Rotated every quarter of a second while the writer goes on: every run
    // must succeed, and lose at most what lands between its last look and
    // the emptying. A run that waits for a flush with nothing after it never
    // ends here.
    put(at("live"), "");
    PacedWriter writer(at("live"), GetParam().rate);
    std::vector<std::string> files;
    std::string first_bad;
    int bad = 0;
    constexpr int rotations = 6;
    for (int n = 1; n <= rotations; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        files.push_back(at("live." + std::to_string(n)));
        const Outcome o = run({.args = {at("live"), files.back()}});
        if (o.status != 0 || o.out != success || !o.err.empty()) {
            ++bad;
            if (first_bad.empty()) {
                first_bad = "status " + std::to_string(o.status) + ": " + o.err;
            }
        }
    }
    const std::size_t lines = writer.stop();
    files.push_back(at("live"));
    const LineCount c = count_lines(files, lines);

    EXPECT_EQ(bad, 0) << "of " << rotations << " runs, first " << first_bad;
    EXPECT_GT(lines, 1000U) << "the writer must have been busy";
    EXPECT_EQ(c.inside, 0U);
    EXPECT_EQ(c.duplicated, 0U);
    EXPECT_EQ(c.garbled, 0U);
    // One line at each emptying; a loaded machine may preempt a run between
    // its last look and the emptying call, and the writer goes on meanwhile.
    EXPECT_LE(c.at_emptying, static_cast<std::size_t>(rotations) * 200);
}

INSTANTIATE_TEST_SUITE_P(Copytrunc, BusyLog,
                         ::testing::Values(BusyRow{"lines_10000_a_second", 10000},
                                           BusyRow{"lines_50000_a_second", 50000},
                                           BusyRow{"lines_200000_a_second", 200000}),
                         row_name<BusyRow>);

TEST_F(OnDisk, ASlowFlushOfTheTailDoesNotFailTheRun) {
    // What arrives during one slow flush is what arrived during a flush,
    // wherever that flush is: 300 ms of a writer at 10 MB/s here, around the
    // flush of what arrived during the copy.
    put(at("live"), pattern(4 << 20));
    put(at("dst"), "");
    std::atomic<bool> stop = false;
    std::string written = pattern(4 << 20);
    std::thread writer([&] {
        const int fd = open(at("live").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (unsigned i = 1; !stop; ++i) {
            const std::string more = pattern(4096, i);
            if (write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) {
                break;
            }
            written += more;
            std::this_thread::sleep_for(std::chrono::microseconds(400));
        }
        close(fd);
    });
    // The fsyncs: DST's, its directory's, then the tail's.
    const Outcome o = run({.args = {at("live"), at("dst")},
                           .strace = {"-P", at("dst"), "-P", dir, "-e",
                                      "inject=fsync:delay_enter=300000:when=3"},
                           .trace = at("trace")});
    stop = true;
    writer.join();

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(slurp(at("trace")).value_or("").find("(DELAYED)"), std::string::npos)
        << "the tail's flush was not held up";
    const std::string moved = slurp(at("dst")).value_or("");
    const std::string left = slurp(at("live")).value_or("");
    ASSERT_LE(moved.size() + left.size(), written.size());
    EXPECT_EQ(written.compare(0, moved.size(), moved), 0) << "DST must hold the start";
    EXPECT_EQ(written.compare(written.size() - left.size(), left.size(), left), 0)
        << "SRC must hold what came after the emptying";
    // What landed between the last look and the emptying: a write or a few.
    EXPECT_LE(written.size() - moved.size() - left.size(), 50U * 4096);
}

// ---------------------------------------------------------------------------
// A standard descriptor that was closed at start

struct ClosedDestinationRow {
    std::string name;
    int closed;
    std::string dst;
};

class ClosedStandardDestination : public CopytruncTable<ClosedDestinationRow> {};

TEST_P(ClosedStandardDestination, TakesNoDataAndKeepsTheSource) {
    // copytrunc log /dev/stdout >&-: the descriptor leads nowhere the data
    // could be kept, whatever the run filled it with.
    const ClosedDestinationRow &row = GetParam();
    const std::string data = pattern(3000);
    put(at("src"), data);

    const Outcome o = run({.args = {at("src"), row.dst}, .closed = {row.closed}});

    EXPECT_EQ(o.status, 1);
    const std::string both = o.out + o.err;
    EXPECT_NE(both.find("ne moje da se syzdade"), std::string::npos) << both;
    if (row.closed == STDOUT_FILENO) {
        EXPECT_EQ(o.err, "Hym ->: " + err_text(EBADF) + "\nne moje da se syzdade");
    }
    EXPECT_TRUE(holds(slurp(at("src")), data));
}

INSTANTIATE_TEST_SUITE_P(
    Copytrunc, ClosedStandardDestination,
    ::testing::Values(ClosedDestinationRow{"dev_stdout", STDOUT_FILENO, "/dev/stdout"},
                      ClosedDestinationRow{"dev_fd_1", STDOUT_FILENO, "/dev/fd/1"},
                      ClosedDestinationRow{"proc_self_fd_1", STDOUT_FILENO, "/proc/self/fd/1"},
                      ClosedDestinationRow{"dev_stderr", STDERR_FILENO, "/dev/stderr"}),
    row_name<ClosedDestinationRow>);

// ---------------------------------------------------------------------------
// Standard output a socket: written through the descriptor, as a pipe is

TEST_F(Copytrunc, StandardOutputASocketGetsTheData) {
    const std::string data = pattern((64 << 10) + 3);
    put(at("src"), data);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::string got;

    const Outcome o =
        run({.args = {at("src"), "/dev/stdout"}, .stdout_fd = ends[1], .during = [&](pid_t) {
                 close(ends[1]);
                 char buf[65536];
                 for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) {
                     got.append(buf, static_cast<std::size_t>(n));
                 }
                 close(ends[0]);
             }});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, success);
    EXPECT_TRUE(holds(got, data));
    EXPECT_TRUE(holds(slurp(at("src")), ""));
}

// ---------------------------------------------------------------------------
// An archive on standard output after a failed move

TEST_F(Copytrunc, AnArchiveThatAFailedMoveAppendedToIsCutBack) {
    // copytrunc log /dev/stdout >> archive on a filling file system: the
    // retry appends the whole log again, so nothing of this run may stay.
    const std::string earlier = pattern(5000, 8);
    const std::string data = pattern(10000, 1);
    put(at("archive"), earlier);
    put(at("src"), data);
    const int fd = open(at("archive").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(fd, -1);

    const Outcome o = run({.args = {at("src"), "/dev/stdout"},
                           .fsize = earlier.size() + 4000,
                           .stdout_fd = fd});
    close(fd);

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unable to write: " + err_text(EFBIG) + "\ngreshka pri pisnaeto");
    EXPECT_TRUE(holds(slurp(at("archive")), earlier));
    EXPECT_TRUE(holds(slurp(at("src")), data));
}

TEST_F(Copytrunc, AnArchiveWrittenToMeanwhileIsLeftAndSaysHowMuchOfTheMoveStays) {
    const std::string earlier = pattern(5000, 8);
    const std::string data = pattern(700000, 1);
    const std::string other = "another program's line\n";
    put(at("archive"), earlier);
    put(at("src"), data);
    const int fd = open(at("archive").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(fd, -1);

    // Held at its second read, after 256 KiB, while another program
    // appends; the third write fails.
    const Outcome o = run({.args = {at("src"), "/dev/stdout"},
                           .strace = {"-P", at("archive"), "-P", at("src"), "-e",
                                      "inject=pread64:delay_exit=300000:when=2", "-e",
                                      "inject=write:error=ENOSPC:when=3"},
                           .stdout_fd = fd,
                           .during = [&](pid_t) {
                               ASSERT_TRUE(wait_until([&] {
                                   return fs::file_size(at("archive")) == earlier.size() + 262144;
                               }));
                               append(at("archive"), other);
                           }});
    close(fd);

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unable to write: " + err_text(ENOSPC) +
                         "\ngreshka pri pisnaeto"
                         "Unable to cut standard output's file back: it was written to "
                         "meanwhile; the last 524288 bytes that this run put in it stay\n");
    EXPECT_TRUE(holds(slurp(at("archive")),
                      earlier + data.substr(0, 262144) + other + data.substr(262144, 262144)));
    EXPECT_TRUE(holds(slurp(at("src")), data));
}

// ---------------------------------------------------------------------------
// The probe for one file under two names

// The processes a process started: strace's child is the tool.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::istringstream list(slurp("/proc/" + std::to_string(pid) + "/task/" +
                                  std::to_string(pid) + "/children")
                                .value_or(""));
    for (pid_t kid = 0; list >> kid;) {
        kids.push_back(kid);
    }
    return kids;
}

TEST_F(Copytrunc, AKillBetweenTheMarkAndItsUndoingLeavesTheDestinationsTimes) {
    // Killed while DST carries the mark, the run must put DST's times back
    // first: an older generation dated 1980 would be deleted by the first
    // find -mtime +N -delete.
    put(at("src"), pattern(3000));
    put(at("dst"), pattern(100, 3));
    const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("dst").c_str(), times, 0), 0);

    const Outcome o = run({.args = {at("src"), at("dst")},
                           .strace = {"-P", at("dst"), "-e",
                                      "inject=utimensat:delay_exit=500000:when=1"},
                           .trace = at("trace"),
                           .during = [&](pid_t pid) {
                               ASSERT_TRUE(wait_until([&] {
                                   return slurp(at("trace")).value_or("").find("utimensat") !=
                                          std::string::npos;
                               }));
                               for (const pid_t tool : children_of(pid)) {
                                   kill(tool, SIGTERM);
                               }
                           }});

    EXPECT_NE(o.status, 0);
    struct stat st {};
    ASSERT_EQ(stat(at("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
}

// ---------------------------------------------------------------------------
// Someone else's emptying, then the same bytes again: only the emptying
// itself can tell.

const std::string heartbeat = "heartbeat: all well\n";

std::string repeated(const std::string &line, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) {
        s += line;
    }
    return s;
}

// A banner, fixed-width lines that differ from run to run, and heartbeats
// that do not: a restart writes the same first and last chunks.
std::string restarted(unsigned run) {
    std::string s = race_data.substr(0, 1024);
    for (unsigned i = 0; i < 300; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "run %02u line %08u\n", run % 100, i);
        s += line;
    }
    return s + repeated(heartbeat, 200);
}

INSTANTIATE_TEST_SUITE_P(
    RestartWritesTheSame, SourceChanges,
    ::testing::Values(
        RaceRow{"same_banner_lines_and_heartbeats",
                [](const std::string &src) {
                    fs::resize_file(src, 0);
                    append(src, restarted(2) + repeated(heartbeat, 10));
                },
                1, changed, restarted(2) + repeated(heartbeat, 10), "", {}, std::nullopt,
                restarted(1), true},
        RaceRow{"one_repeated_line",
                [](const std::string &src) {
                    fs::resize_file(src, 0);
                    append(src, repeated(heartbeat, 900));
                },
                1, changed, repeated(heartbeat, 900), "", {}, std::nullopt,
                repeated(heartbeat, 760), true}),
    row_name<RaceRow>);

// ---------------------------------------------------------------------------
// Locks others hold on the source

TEST_F(Copytrunc, AReadersLockOnTheSourceDoesNotStopARunAsRoot) {
    // Anyone who may read a 0644 log may lock it for reading, all of it:
    // that must not stop its rotations. Runs as root lock elsewhere too; a
    // run as another user says what holds it up.
    const std::string data = pattern(3000);
    put(at("src"), data, 0644);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(at("src").c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    }
    const int reader = open(at("src").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(reader, -1);
    struct flock all {};
    all.l_type = F_RDLCK;
    all.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(reader, F_OFD_SETLK, &all), 0);

    const Outcome as_root = run({.args = {at("src"), "/dev/null"}});
    const Outcome as_other = run({.args = {at("src"), at("dst")}, .unprivileged = true});
    close(reader);

    if (geteuid() == 0) {
        // Root's run here refuses the directory nobody may write; in a
        // directory of root's alone it moves the file.
        put(at("root.log"), data, 0644);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        const int again = open(at("root.log").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(fcntl(again, F_OFD_SETLK, &all), 0);
        const Outcome o = run({.args = {at("root.log"), at("root.log.1")}});
        close(again);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(holds(slurp(at("root.log.1")), data));
        EXPECT_TRUE(holds(slurp(at("root.log")), ""));
    } else {
        EXPECT_EQ(as_root.status, 1);
    }
    EXPECT_EQ(as_other.status, 1);
    EXPECT_EQ(as_other.err, "Unable to open: another program's lock on the source keeps the run "
                            "lock from being taken; run it as root, whose runs lock elsewhere\n");
    EXPECT_EQ(as_other.out, "ne moje da se otvori");
    EXPECT_TRUE(holds(slurp(at("src")), data));
}

} // namespace
