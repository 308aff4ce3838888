// The compression of a rotated generation, through its interface: round
// trips that the system's own gzip, zstd and xz must read back, checks that
// no cut, flipped byte or appended garbage gets past, and real faults
// (/dev/full, RLIMIT_FSIZE, strace's fault injection, a file shortened
// underneath) reported with their step and errno.
//
// The binary is also the child that strace runs: `compress_tests --child IN
// OUT CODEC` compresses IN into OUT, checks OUT and prints both outcomes.

#include "rotate/compress.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// Cases print their codec by name. Codec is in the global namespace, where
// GoogleTest looks for this.
static void PrintTo(Codec codec, std::ostream *os);

namespace fs = std::filesystem;
using namespace std::string_literals;
using rotate::Flaw;
using rotate::Step;

namespace {

constexpr off_t mib = off_t{1} << 20;

// The name serves as the program to look for, as the child's CODEC argument and as part of the
// case names, so it must stay a valid command and hold only letters, digits and underscores.
const char *codec_name(Codec codec) {
    switch (codec) {
    case Codec::gzip:
        return "gzip";
    case Codec::zstd:
        return "zstd";
    case Codec::xz:
        return "xz";
    }
    return "?";
}

constexpr Codec codecs[] = {Codec::gzip, Codec::zstd, Codec::xz};

// Just the exact value "true" counts: CI=1 leaves missing tools as skips.
bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && ci == "true"s;
}

// ---------------------------------------------------------------------------
// Contents

// What a log holds: lines alike but never the same, as compressors meet them.
std::string log_lines(std::size_t n, unsigned seed = 0) {
    std::string s;
    // The text follows from n and seed alone, and another seed starts further along the same
    // sequence. With i = 1 the line has second 11, fraction 7919, app[4001], item 31 and 1 ms.
    for (unsigned i = seed; s.size() < n; ++i) {
        s += "2026-12-19T03:17:" + std::to_string(10 + i % 50) + "." + std::to_string(i * 7919) +
             " web1 app[" + std::to_string(4000 + i % 7) + "]: GET /item/" +
             std::to_string(i * 31 % 1000) + " 200 " + std::to_string(i % 97) + " ms\n";
    }
    // Cuts to exactly n bytes, mostly in the middle of a line.
    s.resize(n);
    return s;
}

std::string random_bytes(std::size_t n, unsigned seed = 1) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere and
    // a failure can be repeated. No codec can shorten such bytes, so the stream is about as long
    // as the input.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

// Computed with zlib directly, apart from the code under test. The length goes in as a uInt, so
// the string must be shorter than 4 GiB.
std::uint32_t crc_of(const std::string &s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

// Byte strings compare by size and first difference, never by dumping them.
::testing::AssertionResult holds(const std::optional<std::string> &actual,
                                 const std::string &expected) {
    if (!actual) {
        return ::testing::AssertionFailure() << "nothing could be read";
    }
    if (*actual == expected) {
        return ::testing::AssertionSuccess();
    }
    // If one string is the start of the other, the offset is the shorter one's length: "ab"
    // against "abc" differ at 2.
    std::size_t at = 0;
    while (at < actual->size() && at < expected.size() && (*actual)[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << actual->size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}

// ---------------------------------------------------------------------------
// Files

struct Fd {
    // Owns the descriptor and closes it once, which is why copies are forbidden. It may hold -1
    // from a failed open; the cases check for that themselves.
    int fd;
    explicit Fd(int n) : fd(n) {}
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

std::string contents_of(int fd) {
    std::string s;
    char buf[65536];
    // pread() keeps its own offset. A program run with this file as its output shares the
    // descriptor's position and leaves it at the end, where a plain read() would find nothing. A
    // read error ends the loop like the end of the file.
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) {
            break;
        }
        s.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return s;
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> slurp(const std::string &path) {
    const Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd == -1) {
        return std::nullopt;
    }
    return contents_of(f.fd);
}

void replace(int fd, const std::string &bytes) {
    // Emptied first, so that shorter bytes leave no tail of the old ones. A failed ASSERT leaves
    // this function only, and the caller goes on with the failure recorded.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

void put(const std::string &path, const std::string &bytes) {
    const Fd f(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_NE(f.fd, -1) << path << ": " << std::strerror(errno);
    replace(f.fd, bytes);
}

// A file as bytes at offsets, unwritten between them: holes wherever the
// file system keeps them, at block granularity.
struct Piece {
    off_t at;
    std::string bytes;
};

// A piece must start within `len`, or building the expected string throws. Where pieces overlap,
// the later one wins in the file and in the expected bytes alike.
struct Layout {
    off_t len;
    std::vector<Piece> pieces;
};

// Makes the file and returns what reading it gives.
std::string make(const std::string &path, const Layout &layout) {
    const Fd f(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_NE(f.fd, -1) << path << ": " << std::strerror(errno);
    // Setting the length before any write makes the whole file one hole that reads as zeros, as
    // the expected string starts out.
    EXPECT_EQ(ftruncate(f.fd, layout.len), 0);
    std::string expected(static_cast<std::size_t>(layout.len), '\0');
    for (const Piece &p : layout.pieces) {
        EXPECT_EQ(pwrite(f.fd, p.bytes.data(), p.bytes.size(), p.at),
                  static_cast<ssize_t>(p.bytes.size()));
        expected.replace(static_cast<std::size_t>(p.at), p.bytes.size(), p.bytes);
    }
    return expected;
}

bool keeps_holes(const std::string &path) {
    struct stat st {};
    // st_blocks counts units of 512 bytes. A file of 64 MiB with a single block of 4 KiB in use
    // has 8 of them, and 4096 is less than its size.
    return stat(path.c_str(), &st) == 0 && st.st_blocks * 512 < st.st_size;
}

// ---------------------------------------------------------------------------
// Running programs

std::string find_program(const std::string &name) {
    // Takes the first directory of PATH that has an executable of this name. An empty result means
    // none was found, which REQUIRE_PROGRAM turns into a skip or a failure.
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// A status of -1 stays if the program could not be started or waited for.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs words[0] with standard input from `in_fd` and the output streams
// captured.
Ran run(std::vector<std::string> words, int in_fd) {
    // The pointers lead into `words`, which is taken by value and lives until the exec. The array
    // is built before the fork, so the child has nothing to allocate.
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // Files in memory and not pipes: a program with much output cannot block on a full pipe while
    // the parent waits for it to end. dup2() does not pass on the close-on-exec flag, so the child
    // keeps its three standard streams and loses these descriptors.
    const Fd out(memfd_create("stdout", MFD_CLOEXEC));
    const Fd err(memfd_create("stderr", MFD_CLOEXEC));
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fd, STDIN_FILENO);
        dup2(out.fd, STDOUT_FILENO);
        dup2(err.fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Status 127 is what a shell gives for a command it cannot run. _exit() keeps the child
        // from flushing the parent's buffered output a second time.
        _exit(127);
    }
    Ran r;
    int wstatus = 0;
    if (pid == -1 || waitpid(pid, &wstatus, 0) != pid) {
        ADD_FAILURE() << "fork or wait: " << std::strerror(errno);
        return r;
    }
    // A death by signal is told apart as in a shell: signal 11 gives 139.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = contents_of(out.fd);
    r.err = contents_of(err.fd);
    return r;
}

// What `gzip -dc`, `zstd -dc` or `xz -dc` makes of the file.
std::optional<std::string> decoded_by(const std::string &tool, const std::string &path) {
    // The stream goes in through standard input, so the tool cannot object to a file name without
    // its usual suffix.
    const Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const Ran r = run({tool, "-dc"}, in.fd);
    if (r.status != 0) {
        ADD_FAILURE() << tool << " -dc: status " << r.status << ": " << r.err;
        return std::nullopt;
    }
    return r.out;
}

// A missing tool skips the rest of the case, visibly; under CI=true it fails.
#define REQUIRE_PROGRAM(path, name)                                                                \
    if ((path).empty()) {                                                                          \
        if (in_ci()) {                                                                             \
            FAIL() << (name) << " is not installed";                                               \
        }                                                                                          \
        GTEST_SKIP() << (name) << " is not installed";                                             \
    }

// ---------------------------------------------------------------------------
// Progress

using Reports = std::vector<std::pair<off_t, off_t>>;

void record(void *context, off_t done, off_t total) {
    static_cast<Reports *>(context)->emplace_back(done, total);
}

// The reports are kept by address, so they must outlive the call that gets this Progress.
rotate::Progress recorder(Reports &reports) {
    return {.report = record, .context = &reports};
}

// Growing, ending at the total, and no more often than once a MiB.
::testing::AssertionResult reported(const Reports &reports, off_t total) {
    // The empty input needs a report too, of 0 out of 0.
    if (reports.empty() || reports.back().first != total) {
        return ::testing::AssertionFailure() << "the last report is not of the total, " << total;
    }
    off_t before = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto [done, of] = reports[i];
        if (of != total) {
            return ::testing::AssertionFailure() << "report " << i << " has total " << of;
        }
        // The first report has nothing before it to outgrow, which lets the 0 of an empty input
        // through.
        if (i > 0 && done <= before) {
            return ::testing::AssertionFailure() << "report " << i << " does not grow: " << done;
        }
        // The last report is excused from the distance, since the total rarely falls on a whole
        // MiB. For 3 MiB + 17, reports at 1, 2 and 3 MiB and then at the total pass, although the
        // last comes 17 bytes after the one before.
        if (i + 1 < reports.size() && done - before < mib) {
            return ::testing::AssertionFailure()
                   << "report " << i << " comes " << done - before << " bytes after the last";
        }
        before = done;
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Fixtures

class Scratch {
  protected:
    // A plain class and no test fixture itself, so that it can be combined with Test as well as
    // TestWithParam. As the first base it is built before the test part and removed after it.
    Scratch() {
        // mkdtemp() writes the name it chose over the X's, so it needs a string it may change.
        std::string templ = (fs::temp_directory_path() / "compress-test.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        dir = templ;
    }
    ~Scratch() {
        // The overload with an error code does not throw for a file that cannot be removed, which
        // in a destructor would end the whole run.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string at(const std::string &name) const {
        return dir + "/" + name;
    }

    int open_in() const {
        return open(at("in").c_str(), O_RDONLY | O_CLOEXEC);
    }

    // Opened for reading as well, so that a case can check the stream through the descriptor it
    // was written to. What an earlier compression left is emptied.
    int open_out() const {
        return open(at("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }

    // Compresses `in` into `out` at the codec's usual level.
    rotate::Compressed compress_in(Codec codec, rotate::Progress progress = {}) const {
        // Both files are closed on return; a later check opens `out` again, as verify_out() does.
        const Fd in(open_in());
        const Fd out(open_out());
        EXPECT_NE(in.fd, -1);
        EXPECT_NE(out.fd, -1);
        return rotate::compress(in.fd, out.fd, codec, rotate::levels(codec).usual, progress);
    }

    rotate::Verified verify_out(Codec codec, const rotate::Sums &sums) const {
        const Fd out(open(at("out").c_str(), O_RDONLY | O_CLOEXEC));
        return rotate::verify(out.fd, codec, sums);
    }

    std::string dir;
};

template <class Param>
class ScratchWith : public Scratch, public ::testing::TestWithParam<Param> {};

class Compression : public Scratch, public ::testing::Test {};

std::string codec_param_name(const ::testing::TestParamInfo<Codec> &info) {
    return codec_name(info.param);
}

// ---------------------------------------------------------------------------
// Round trips

struct Input {
    // Becomes part of the case's name, where GoogleTest takes only letters, digits and
    // underscores.
    std::string name;
    Layout layout;
};

void PrintTo(const Input &input, std::ostream *os) {
    *os << input.name;
}

// Past the length at which both gzip and xz change their ways for a hole.
constexpr off_t long_hole = 20 * mib;
// `inputs` below copies these bytes when it is initialized, so this must stay defined before it.
const std::string lines = log_lines(5000);

// The 17 bytes past 3 MiB make the end miss the boundaries of reads and reports. The hole cases
// put a hole of 20 MiB before, between and after 5000 bytes of data, so that entering and leaving
// one are both met, as is a file that ends in one.
const Input inputs[] = {
    {"empty", {0, {}}},
    {"one_byte", {1, {{0, "x"}}}},
    {"log_lines", {5000, {{0, lines}}}},
    {"random_mib", {3 * mib + 17, {{0, random_bytes(3 * mib + 17)}}}},
    {"hole_first", {long_hole + 5000, {{long_hole, lines}}}},
    {"hole_between", {long_hole + 10000, {{0, lines}, {long_hole + 5000, log_lines(5000, 9)}}}},
    {"hole_last", {long_hole + 5000, {{0, lines}}}},
    // Holes too short for a change of ways, zeros at the end.
    {"short_holes",
     {mib, {{0, lines}, {300 << 10, log_lines(7000, 3)}, {600 << 10, random_bytes(100 << 10)}}}},
};

class RoundTrip : public ScratchWith<std::tuple<Codec, Input>> {};

TEST_P(RoundTrip, ChecksAndDecodesWithTheSystemsToolToTheInput) {
    const auto &[codec, input] = GetParam();
    // What was written is the reference throughout: for the input's length and checksum, and for
    // what the system's tool decodes.
    const std::string expected = make(at("in"), input.layout);
    const off_t len = input.layout.len;

    Reports compressing;
    const rotate::Compressed c = compress_in(codec, recorder(compressing));

    ASSERT_EQ(c.failed, Step::none) << rotate::step_name(c.failed) << ": " << rotate::reason(c);
    EXPECT_EQ(c.sums.in_len, len);
    EXPECT_EQ(c.sums.in_crc, crc_of(expected));
    EXPECT_EQ(c.sums.out_len, static_cast<off_t>(fs::file_size(at("out"))));
    EXPECT_TRUE(reported(compressing, len));

    Reports checking;
    // Read-only is enough for the check, and a new descriptor shows that it needs nothing left
    // over from compressing.
    const Fd out(open(at("out").c_str(), O_RDONLY | O_CLOEXEC));
    const rotate::Verified v = rotate::verify(out.fd, codec, c.sums, recorder(checking));
    EXPECT_EQ(v.flaw, Flaw::none) << rotate::reason(v);
    EXPECT_TRUE(reported(checking, len));

    const std::string tool = find_program(codec_name(codec));
    // Comes last because a skip leaves the test: without the tool, all the checks above have still
    // been made.
    REQUIRE_PROGRAM(tool, codec_name(codec));
    EXPECT_TRUE(holds(decoded_by(tool, at("out")), expected));
}

// Each codec meets each input, 3 times 8 cases, with names like gzip_hole_first.
INSTANTIATE_TEST_SUITE_P(Compress, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(codecs),
                                            ::testing::ValuesIn(inputs)),
                         [](const auto &p) {
                             return codec_name(std::get<0>(p.param)) + "_"s +
                                    std::get<1>(p.param).name;
                         });

class Levels : public ScratchWith<Codec> {};

TEST_P(Levels, EveryLevelInRangeDecodesAndNoOtherIsTaken) {
    const Codec codec = GetParam();
    // Text that compresses followed by 256 KiB that does not, so that each level has to deal with
    // both.
    const std::string expected = lines + random_bytes(256 << 10);
    put(at("in"), expected);
    const rotate::Levels range = rotate::levels(codec);
    const std::string tool = find_program(codec_name(codec));

    for (const int level : {range.least, range.usual, range.most}) {
        const Fd in(open_in());
        const Fd out(open_out());
        const rotate::Compressed c = rotate::compress(in.fd, out.fd, codec, level);
        ASSERT_EQ(c.failed, Step::none) << "level " << level << ": " << rotate::reason(c);
        // Checked through the descriptor just written, with no reopening or rewinding in between.
        EXPECT_EQ(rotate::verify(out.fd, codec, c.sums).flaw, Flaw::none) << "level " << level;
        if (!tool.empty()) {
            EXPECT_TRUE(holds(decoded_by(tool, at("out")), expected)) << "level " << level;
        }
    }
    // One step outside the range at either end must be turned down with EINVAL, not moved to the
    // nearest level.
    for (const int level : {range.least - 1, range.most + 1}) {
        const Fd in(open_in());
        const Fd out(open_out());
        const rotate::Compressed c = rotate::compress(in.fd, out.fd, codec, level);
        EXPECT_EQ(c.failed, Step::compress) << "level " << level;
        EXPECT_EQ(c.error, EINVAL) << "level " << level;
    }
    // Left to the end, so that a missing tool costs the decoding and not the level checks; the
    // case then still shows as skipped.
    REQUIRE_PROGRAM(tool, codec_name(codec));
}

INSTANTIATE_TEST_SUITE_P(Compress, Levels, ::testing::ValuesIn(codecs), codec_param_name);

TEST_F(Compression, WritesEachCodecsPlainestFullStream) {
    put(at("in"), lines);
    std::vector<std::string> streams;
    for (const Codec codec : codecs) {
        ASSERT_EQ(compress_in(codec).failed, Step::none);
        streams.push_back(slurp(at("out")).value_or(""));
    }
    // Past the end this gives 0x100, which no byte can be and which has the tested flag clear, so
    // a stream that is too short fails the check instead of being read beyond its end.
    const auto byte = [](const std::string &s, std::size_t i) {
        return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100U;
    };

    // gzip: deflate, no flags (so no name), time 0.
    const std::string &gz = streams[0];
    // The s suffix matters: as a plain C string the literal would end at its first zero byte.
    EXPECT_EQ(gz.substr(0, 8), "\x1f\x8b\x08\x00\x00\x00\x00\x00"s);

    // zstd: the content checksum flag and the content size.
    const std::string &zst = streams[1];
    EXPECT_EQ(zst.substr(0, 4), "\x28\xb5\x2f\xfd"s);
    EXPECT_NE(byte(zst, 4) & 0x04U, 0U) << "no content checksum";
    // If the size is absent or the header bad, zstd returns one of two huge marker values, which
    // cannot equal the 5000 bytes expected.
    EXPECT_EQ(ZSTD_getFrameContentSize(zst.data(), zst.size()), lines.size());

    // xz: the stream flags say CRC-64.
    const std::string &xz = streams[2];
    // The literal is split because 7 is a hex digit: in one piece, the escape would swallow it.
    EXPECT_EQ(xz.substr(0, 8), "\xfd"
                               "7zXZ\x00\x00\x04"s);
}

// ---------------------------------------------------------------------------
// Checking

class Damage : public ScratchWith<Codec> {};

TEST_P(Damage, NoCutFlipOrAppendedByteGetsPast) {
    const Codec codec = GetParam();
    // Kept small, since the check runs once for each cut and three times for each byte. The random
    // tail makes sure that the stream also holds bytes that found no match.
    put(at("in"), log_lines(1500) + random_bytes(300));
    const rotate::Compressed c = compress_in(codec);
    ASSERT_EQ(c.failed, Step::none);
    const std::string good = slurp(at("out")).value_or("");
    const Fd out(open(at("out").c_str(), O_RDWR | O_CLOEXEC));

    std::vector<std::string> passed;
    // Flaw::none as the expectation means that any flaw will do; otherwise it must be exactly the
    // one named. Misses are gathered with the flaw's number, to give one message instead of
    // thousands.
    const auto check = [&](const std::string &what, const std::string &bytes, Flaw expected) {
        replace(out.fd, bytes);
        const Flaw flaw = rotate::verify(out.fd, codec, c.sums).flaw;
        if (expected == Flaw::none ? flaw == Flaw::none : flaw != expected) {
            passed.push_back(what + " (" + std::to_string(static_cast<int>(flaw)) + ")");
        }
    };
    // Every cut is seen as one, by the decoder: the byte-for-byte check
    // comes after it.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        check("cut at " + std::to_string(cut), good.substr(0, cut), Flaw::truncated);
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        // The lowest bit, the highest bit and all eight at once.
        for (const unsigned mask : {0x01U, 0x80U, 0xffU}) {
            std::string bad = good;
            bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ mask);
            check("flip " + std::to_string(mask) + " at " + std::to_string(at), bad, Flaw::none);
        }
    }
    // Two of these tails are legal to the formats' own tools: a second whole stream after the
    // first, and for xz zero padding in multiples of four. Here they must count as trailing data
    // all the same.
    for (const std::string &tail : {"\n"s, "\0\0\0\0"s, good}) {
        check("append " + std::to_string(tail.size()), good + tail, Flaw::trailing_data);
    }
    // The message is put together only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(passed.empty()) << passed.size()
                                << " damaged streams passed, the first: " << passed.front();
}

// The decoder alone, told the damaged bytes were the ones written: it must
// catch a flip in each part of the stream itself.
TEST_P(Damage, DecoderCatchesAFlipInHeaderBodyAndTrailer) {
    const Codec codec = GetParam();
    put(at("in"), log_lines(20000));
    const rotate::Compressed c = compress_in(codec);
    ASSERT_EQ(c.failed, Step::none);
    const std::string good = slurp(at("out")).value_or("");
    const Fd out(open(at("out").c_str(), O_RDWR | O_CLOEXEC));

    // A byte each header's decoder reads: gzip's method (its flags byte
    // begins with FTEXT, which nothing reads), zstd's frame header
    // descriptor, xz's stream flags.
    const std::size_t header = codec == Codec::gzip ? 2 : codec == Codec::zstd ? 4 : 7;
    // The last two offsets fall into different fields. For gzip they are the last bytes of the CRC
    // and of the length; for zstd the end of the last block and of the checksum; for xz the end of
    // the footer's backward size and of its magic.
    for (const std::size_t at :
         {std::size_t{0}, header, good.size() / 2, good.size() - 5, good.size() - 1}) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        replace(out.fd, bad);
        rotate::Sums as_written = c.sums;
        // With the checksum of the damaged bytes and an unchanged length, the comparison with the
        // bytes written has nothing to find. A result of Flaw::changed would mean that the decoder
        // let the flip through.
        as_written.out_crc = crc_of(bad);
        const Flaw flaw = rotate::verify(out.fd, codec, as_written).flaw;
        EXPECT_NE(flaw, Flaw::none) << "flip at " << at;
        EXPECT_NE(flaw, Flaw::changed) << "flip at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Verify, Damage, ::testing::ValuesIn(codecs), codec_param_name);

TEST_F(Compression, BytesAfterAStreamThatEndsWithARead) {
    // The check reads in pieces of a power of two: a stream of exactly 1 MiB
    // ends where one of them does, and what follows comes in the next. zstd
    // stores random bytes as they are, so the input's length steers the
    // stream's.
    rotate::Compressed c;
    // Starts a little below the goal, to leave room for zstd's headers and checksum.
    off_t len = mib - 64;
    for (int tries = 0; tries < 8 && c.sums.out_len != mib; ++tries) {
        put(at("in"), random_bytes(static_cast<std::size_t>(len)));
        c = compress_in(Codec::zstd);
        ASSERT_EQ(c.failed, Step::none);
        // Moves the input's length by what the stream missed: one that is 20 bytes short gets 20
        // more. The headers may grow with the input, hence several tries; at exactly 1 MiB the
        // step is 0 and the loop ends.
        len += mib - c.sums.out_len;
    }
    ASSERT_EQ(c.sums.out_len, mib) << "no input made a stream of exactly 1 MiB";
    EXPECT_EQ(verify_out(Codec::zstd, c.sums).flaw, Flaw::none);

    // The old stream is read completely, as an argument, before put() empties the file.
    put(at("out"), slurp(at("out")).value_or("") + "x");
    EXPECT_EQ(verify_out(Codec::zstd, c.sums).flaw, Flaw::trailing_data);
}

TEST_F(Compression, TimeNoDecoderReadsIsCheckedByTheBytesWritten) {
    put(at("in"), lines);
    const rotate::Compressed c = compress_in(Codec::gzip);
    ASSERT_EQ(c.failed, Step::none);
    std::string bad = slurp(at("out")).value_or("");
    bad[5] = '\x01'; // gzip's time field: 0 was written
    put(at("out"), bad);

    EXPECT_EQ(verify_out(Codec::gzip, c.sums).flaw, Flaw::changed);
}

TEST_F(Compression, EachStreamIsCorruptAsAnyOtherCodec) {
    put(at("in"), lines);
    for (const Codec made : codecs) {
        const rotate::Compressed c = compress_in(made);
        ASSERT_EQ(c.failed, Step::none);
        // Checking only reads, so one stream serves all three readings. A foreign one must fail as
        // corrupt and not as changed: its bytes are just those written, and the decoder is what
        // must turn it down.
        for (const Codec read_as : codecs) {
            EXPECT_EQ(verify_out(read_as, c.sums).flaw,
                      read_as == made ? Flaw::none : Flaw::corrupt)
                << codec_name(made) << " read as " << codec_name(read_as);
        }
    }
}

class WrongSums : public ScratchWith<Codec> {};

TEST_P(WrongSums, AreEachNamed) {
    const Codec codec = GetParam();
    put(at("in"), lines);
    const rotate::Compressed c = compress_in(codec);
    ASSERT_EQ(c.failed, Step::none);

    struct Row {
        const char *name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(rotate::Sums &);
        Flaw flaw;
    };
    // Each row falsifies a single field while the stream on disk stays good, so the flaw reported
    // can come from that field alone. The length is wrong in both directions, to catch a check
    // that looks for too little only.
    const Row rows[] = {
        {"input longer", [](rotate::Sums &s) { ++s.in_len; }, Flaw::wrong_length},
        {"input shorter", [](rotate::Sums &s) { --s.in_len; }, Flaw::wrong_length},
        {"other input", [](rotate::Sums &s) { s.in_crc ^= 1; }, Flaw::wrong_checksum},
        {"longer stream", [](rotate::Sums &s) { ++s.out_len; }, Flaw::changed},
        {"other stream", [](rotate::Sums &s) { s.out_crc ^= 1; }, Flaw::changed},
    };
    for (const Row &row : rows) {
        // A new copy for each row, so that the changes do not add up.
        rotate::Sums sums = c.sums;
        row.change(sums);
        const rotate::Verified v = verify_out(codec, sums);
        EXPECT_EQ(v.flaw, row.flaw) << row.name;
        EXPECT_STRNE(rotate::reason(v), "") << row.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Verify, WrongSums, ::testing::ValuesIn(codecs), codec_param_name);

// ---------------------------------------------------------------------------
// Faults

class WriteFault : public ScratchWith<Codec> {};

TEST_P(WriteFault, FullDeviceIsAFailedWrite) {
    put(at("in"), random_bytes(mib));
    const Fd in(open_in());
    // On this device writes fail with ENOSPC, so the very first one does. It keeps nothing, so
    // only the failure is looked at.
    const Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_NE(full.fd, -1) << "/dev/full: " << std::strerror(errno);

    const rotate::Compressed c = rotate::compress(in.fd, full.fd, GetParam(), 1);

    EXPECT_EQ(c.failed, Step::write);
    EXPECT_EQ(c.error, ENOSPC);
    EXPECT_STREQ(rotate::reason(c), std::strerror(ENOSPC));
}

TEST_P(WriteFault, FileSizeLimitIsAFailedWrite) {
    // Random bytes: the stream is longer than the limit whatever the codec.
    put(at("in"), random_bytes(mib));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit goes down. Lowering the hard one could not be undone without privilege,
    // and the limit holds for the whole process and so for the cases that follow.
    const rlimit limit{64 << 10, before.rlim_max};
    // The signal would end the process by default; ignored, it leaves the write to fail with
    // EFBIG. It is ignored before the limit is set and restored after the limit is lifted, so no
    // write meets one without the other.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const rotate::Compressed c = compress_in(GetParam());
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(c.failed, Step::write);
    EXPECT_EQ(c.error, EFBIG);
    // A write that crosses the limit is first cut to what fits, and only the next one fails. The
    // file must therefore end at exactly 64 KiB.
    EXPECT_EQ(fs::file_size(at("out")), 64U << 10) << "the short write before it goes in";
}

INSTANTIATE_TEST_SUITE_P(Compress, WriteFault, ::testing::ValuesIn(codecs), codec_param_name);

// What the child printed: each call's outcome, as "step errno" and "flaw
// errno".
struct ChildOutcome {
    // `verified` stays empty if compressing failed, because the child then prints one line.
    std::string compressed;
    std::string verified;
};

class Injected : public Scratch {
  protected:
    // Runs the child under strace with these options; the trace goes to
    // at("trace").
    ChildOutcome run_child(Codec codec, const std::vector<std::string> &options) {
        // The trace goes to a file of its own, so r.out holds just what the child printed. -s0
        // keeps the contents of the buffers out of it.
        std::vector<std::string> words = {STRACE_BIN, "-qq", "-s0", "-o", at("trace")};
        words.insert(words.end(), options.begin(), options.end());
        // The link is read here, in the test process. Handed on as it is, it would be resolved
        // inside strace and name strace itself.
        words.insert(words.end(), {fs::read_symlink("/proc/self/exe").string(), "--child", at("in"),
                                   at("out"), codec_name(codec)});
        const Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        const Ran r = run(words, null.fd);
        // strace passes on the child's exit status, and the child returns 0 even for a failure it
        // reports. Anything else means that it could not open its files or did not get to the end.
        EXPECT_EQ(r.status, 0) << r.err;
        ChildOutcome o;
        std::istringstream lines_out(r.out);
        std::getline(lines_out, o.compressed);
        std::getline(lines_out, o.verified);
        return o;
    }

    std::string trace() const {
        return slurp(at("trace")).value_or("");
    }
};

// The child prints with these two functions and the parent builds its expectations with them, so
// the texts match whatever the names and numbers are.
std::string outcome(Step step, int error) {
    return (step == Step::none ? "done"s : rotate::step_name(step)) + " " + std::to_string(error);
}

std::string outcome(Flaw flaw, int error) {
    return std::to_string(static_cast<int>(flaw)) + " " + std::to_string(error);
}

// The last two fields are the lines expected from the child, compared word for word.
struct FaultRow {
    std::string name;
    std::string path; // "in" or "out": where strace aims
    std::string inject;
    std::string compressed;
    std::string verified; // empty: no check was made
};

void PrintTo(const FaultRow &row, std::ostream *os) {
    *os << row.name;
}

class InjectedFault : public Injected,
                      public ::testing::TestWithParam<std::tuple<Codec, FaultRow>> {};

TEST_P(InjectedFault, IsReportedWithItsStepOrOvercome) {
    const auto &[codec, row] = GetParam();
    // A hole between two stretches of data, so that the extents are asked for.
    const std::string expected = make(at("in"), {3 * mib, {{0, lines}, {2 * mib, lines}}});
    put(at("out"), ""); // strace matches only paths that exist when it starts

    // With -P, strace looks only at calls on that one path, so `when` counts no reads of libraries
    // or writes to standard output.
    const ChildOutcome o = run_child(codec, {"-P", at(row.path), "-e", row.inject});

    // strace marks the calls it tampered with. Without this check, a fault aimed at a call that is
    // not made would look like one overcome.
    EXPECT_NE(trace().find("(INJECTED)"), std::string::npos) << "no fault was injected";
    EXPECT_EQ(o.compressed, row.compressed);
    EXPECT_EQ(o.verified, row.verified);
    // A fault that was overcome must also have left a stream that an outside tool decodes to the
    // input.
    if (row.verified == outcome(Flaw::none, 0)) {
        const std::string tool = find_program(codec_name(codec));
        if (!tool.empty()) {
            EXPECT_TRUE(holds(decoded_by(tool, at("out")), expected));
        }
    }
}

// What the child prints for a compression without failure, "done 0"; the next one is the same for
// a check without a flaw.
const std::string done = outcome(Step::none, 0);
const std::string sound = outcome(Flaw::none, 0);

// With when=N only the Nth matching call is hit, so an interrupted call succeeds if it is made
// again; without it, as in no_extents_here, all are. Reads of `in` belong to compressing and reads
// of `out` to the check, so the path picks the step. A write that moves nothing must end as ENOSPC
// and not be repeated forever.
INSTANTIATE_TEST_SUITE_P(
    Compress, InjectedFault,
    ::testing::Combine(
        ::testing::ValuesIn(codecs),
        ::testing::Values(
            FaultRow{"read_fails", "in", "inject=pread64:error=EIO:when=2",
                     outcome(Step::read, EIO), ""},
            FaultRow{"read_interrupted", "in", "inject=pread64:error=EINTR:when=1", done, sound},
            FaultRow{"extent_lookup_fails", "in", "inject=lseek:error=EIO:when=2",
                     outcome(Step::read, EIO), ""},
            // A file system that cannot tell holes: all of it is read as data.
            FaultRow{"no_extents_here", "in", "inject=lseek:error=EINVAL", done, sound},
            FaultRow{"write_fails", "out", "inject=pwrite64:error=EIO:when=1",
                     outcome(Step::write, EIO), ""},
            FaultRow{"write_moves_nothing", "out", "inject=pwrite64:retval=0:when=1",
                     outcome(Step::write, ENOSPC), ""},
            FaultRow{"write_interrupted", "out", "inject=pwrite64:error=EINTR:when=1", done, sound},
            FaultRow{"check_read_fails", "out", "inject=pread64:error=EIO:when=1", done,
                     outcome(Flaw::unreadable, EIO)},
            FaultRow{"check_read_interrupted", "out", "inject=pread64:error=EINTR:when=1", done,
                     sound})),
    [](const auto &p) {
        return codec_name(std::get<0>(p.param)) + "_"s + std::get<1>(p.param).name;
    });

class Injection : public Injected, public ::testing::TestWithParam<Codec> {};

TEST_P(Injection, ShortWriteIsFinishedAndTheLostBytesAreSeen) {
    // strace makes the first write report 100 bytes while writing none: the
    // rest must follow those 100 where they belong, and the check must see
    // that the 100 never got there.
    const Codec codec = GetParam();
    // Long enough that the stream goes well beyond the 100 bytes cut off below.
    put(at("in"), log_lines(300000));
    ASSERT_EQ(compress_in(codec).failed, Step::none);
    // The stream made here without a fault is the reference, which relies on equal input giving
    // equal bytes in the child.
    const std::string clean = slurp(at("out")).value_or("");
    // The child opens `out` without emptying it, so the clean stream must go first, or its own
    // first 100 bytes would fill the gap.
    put(at("out"), "");

    const ChildOutcome o =
        run_child(codec, {"-P", at("out"), "-e", "inject=pwrite64:retval=100:when=1"});

    ASSERT_NE(trace().find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(o.compressed, done);
    EXPECT_NE(o.verified, sound);
    // The 100 bytes that were never written read as zeros, and the rest must start at offset 100,
    // not at 0.
    EXPECT_TRUE(holds(slurp(at("out")), std::string(100, '\0') + clean.substr(100)));
}

TEST_P(Injection, HolesAreNotRead) {
    const Codec codec = GetParam();
    const std::string line = "the one line\n";
    // The line is 13 bytes long and starts at 64 MiB, a block boundary, so the last extent holds
    // the line and nothing else.
    const std::string expected = make(at("in"), {64 * mib + 13, {{64 * mib, line}}});
    // Without holes all 64 MiB are data and have to be read, so the count below would mean
    // nothing.
    if (!keeps_holes(at("in"))) {
        if (in_ci()) {
            FAIL() << "the file system under " << dir << " keeps no holes";
        }
        GTEST_SKIP() << "the file system under " << dir << " keeps no holes";
    }
    put(at("out"), "");

    const ChildOutcome o = run_child(codec, {"-P", at("in"), "-e", "trace=pread64,read"});

    EXPECT_EQ(o.compressed, done);
    EXPECT_EQ(o.verified, sound);
    off_t read = 0;
    std::istringstream calls(trace());
    // Group 2 is the call's result. A failed call returns -1, which the digits do not match, so it
    // adds nothing.
    const std::regex returned(R"(^p?read(64)?\(.*\)\s+= (\d+))");
    for (std::string l; std::getline(calls, l);) {
        std::smatch m;
        if (std::regex_search(l, m, returned)) {
            read += std::stoll(m[2]);
        }
    }
    // Of 64 MiB and 13 bytes just the 13 may be read, which shows that the hole was skipped and
    // not read as zeros.
    EXPECT_EQ(read, static_cast<off_t>(line.size())) << trace();
}

INSTANTIATE_TEST_SUITE_P(Compress, Injection, ::testing::ValuesIn(codecs), codec_param_name);

// The file changing underneath, done from the progress report: the first
// comes after 1 MiB has been read.
struct Change {
    // A descriptor of its own for writing, apart from the one being compressed.
    int fd;
    off_t len; // what to shorten it to, or -1
    bool grow; // append a MiB
    bool done = false;
};

void change(void *context, off_t, off_t) {
    auto &c = *static_cast<Change *>(context);
    // Acts on the first report only; later ones would shorten or extend the file again.
    if (c.done) {
        return;
    }
    c.done = true;
    if (c.len >= 0) {
        EXPECT_EQ(ftruncate(c.fd, c.len), 0);
    }
    if (c.grow) {
        const std::string more(static_cast<std::size_t>(mib), 'y');
        // The end is looked up at the moment of writing. That moves the position of the writer's
        // descriptor, not of the one compress() reads from.
        EXPECT_EQ(pwrite(c.fd, more.data(), more.size(), lseek(c.fd, 0, SEEK_END)),
                  static_cast<ssize_t>(more.size()));
    }
}

class Underneath : public ScratchWith<Codec> {};

TEST_P(Underneath, ShorteningInTheDataEndsTheReadWithoutWaiting) {
    // At the first report 1 MiB has been read and the file is cut to 2, so the read runs into the
    // new end inside what was data when it began.
    make(at("in"), {4 * mib, {{0, random_bytes(4 * mib)}}});
    const Fd writer(open(at("in").c_str(), O_WRONLY | O_CLOEXEC));
    Change shorten{.fd = writer.fd, .len = 2 * mib, .grow = false};

    const rotate::Compressed c = compress_in(GetParam(), {.report = change, .context = &shorten});

    EXPECT_TRUE(shorten.done);
    EXPECT_EQ(c.failed, Step::read);
    // No system call failed, a read only came back empty, so there is no errno and reason() has a
    // text of its own.
    EXPECT_EQ(c.error, 0);
    EXPECT_STREQ(rotate::reason(c), "the file got shorter while it was read");
}

TEST_P(Underneath, ShorteningIntoAHoleIsSeenAtTheEnd) {
    // The rest reads as a hole after the shortening; only the length tells.
    make(at("in"), {40 * mib, {{0, random_bytes(2 * mib)}, {40 * mib - 5, "last\n"}}});
    const Fd writer(open(at("in").c_str(), O_WRONLY | O_CLOEXEC));
    // The cut at 3 MiB falls into the hole, behind the 2 MiB of data at the front, so no read of
    // those comes up short. What disappears is the end of the hole and the last 5 bytes.
    Change shorten{.fd = writer.fd, .len = 3 * mib, .grow = false};

    const rotate::Compressed c = compress_in(GetParam(), {.report = change, .context = &shorten});

    EXPECT_TRUE(shorten.done);
    EXPECT_EQ(c.failed, Step::read);
    EXPECT_EQ(c.error, 0);
}

TEST_P(Underneath, GrowthIsLeftOut) {
    const std::string expected = make(at("in"), {3 * mib, {{0, random_bytes(3 * mib)}}});
    const Fd writer(open(at("in").c_str(), O_WRONLY | O_CLOEXEC));
    Change grow{.fd = writer.fd, .len = -1, .grow = true};

    const rotate::Compressed c = compress_in(GetParam(), {.report = change, .context = &grow});

    EXPECT_TRUE(grow.done);
    ASSERT_EQ(c.failed, Step::none) << rotate::reason(c);
    // The length is the one from before the growth: the MiB of 'y' is in neither the sums nor the
    // stream, and the check of the stream agrees.
    EXPECT_EQ(c.sums.in_len, 3 * mib);
    EXPECT_EQ(c.sums.in_crc, crc_of(expected));
    EXPECT_EQ(verify_out(GetParam(), c.sums).flaw, Flaw::none);
}

INSTANTIATE_TEST_SUITE_P(Compress, Underneath, ::testing::ValuesIn(codecs), codec_param_name);

// ---------------------------------------------------------------------------
// Data and holes

TEST_F(Compression, DataBytesCountsDataNotHoles) {
    // Pieces of 64 KiB at offsets aligned to it fill whole blocks, so the data extents are exactly
    // as long as what was written: together 131072 bytes out of 128 MiB.
    const std::string block(64 << 10, 'd');
    make(at("sparse"), {128 * mib, {{0, block}, {64 * mib, block}}});
    put(at("dense"), lines);
    put(at("empty"), "");
    const auto data_bytes = [&](const std::string &name) {
        const Fd f(open(at(name).c_str(), O_RDONLY | O_CLOEXEC));
        return rotate::data_bytes(f.fd);
    };

    EXPECT_EQ(data_bytes("empty"), 0);
    EXPECT_EQ(data_bytes("dense"), static_cast<off_t>(lines.size()));
    // Where the file system keeps no holes, all of it is data.
    EXPECT_EQ(data_bytes("sparse"), keeps_holes(at("sparse")) ? 2 * (64 << 10) : 128 * mib);
    // A failure must be told apart from a file without data: -1 with errno set, against 0 for the
    // empty file above. errno is read straight after the call, before another can change it.
    EXPECT_EQ(rotate::data_bytes(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---------------------------------------------------------------------------
// The child strace runs

int child(const char *in_path, const char *out_path, const std::string &codec_arg) {
    Codec codec = Codec::gzip;
    // A name that matches no codec would leave gzip in place; the parent passes only what
    // codec_name() gives.
    for (const Codec c : codecs) {
        if (codec_arg == codec_name(c)) {
            codec = c;
        }
    }
    const int in = open(in_path, O_RDONLY | O_CLOEXEC);
    // Neither created nor emptied here: the parent must have put an empty file there before strace
    // starts.
    const int out = open(out_path, O_RDWR | O_CLOEXEC);
    if (in == -1 || out == -1) {
        std::perror("open");
        return 1;
    }
    const rotate::Compressed c = rotate::compress(in, out, codec, rotate::levels(codec).usual);
    std::printf("%s\n", outcome(c.failed, c.error).c_str());
    // After a failure the second line is left out, which the parent reads as an empty `verified`.
    if (c.failed == Step::none) {
        const rotate::Verified v = rotate::verify(out, codec, c.sums);
        std::printf("%s\n", outcome(v.flaw, v.error).c_str());
    }
    // A failure that was reported is still a successful run of the child; a status of 1 is kept
    // for files that do not open.
    return 0;
}

} // namespace

static void PrintTo(Codec codec, std::ostream *os) {
    *os << codec_name(codec);
}

int main(int argc, char **argv) {
    // Decided before GoogleTest starts, so the child runs no cases and its output holds nothing
    // but the outcome lines.
    if (argc == 5 && argv[1] == "--child"s) {
        return child(argv[2], argv[3], argv[4]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
