/*
 * Carries out the file work of a rotation through descriptors held open: names are resolved
 * relative to a Folder's descriptor, so renaming the folder's path midway does not redirect them.
 * Functions that can fail mostly return false or an invalid Fd and put a readable reason in `why`.
 * compress_ready is the longest path: it writes a temporary file, verifies it, passes it to
 * take_looks and flushes it, unlinking it if a step after its creation fails. already_compressed
 * answers the related question for a pair of files that both exist.
 */
#include "rotate/files.h"

#include "core/fail.h"
#include "core/platform.h"
#include "core/trust.h"
#include "rotate/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rotate {

namespace {

// The temporary file stays readable by its owner alone until take_looks sets the final bits.
constexpr mode_t private_file = 0600;
constexpr off_t sparse_holes = off_t{64} << 20;

void progress_to_reporter(void *context, off_t done, off_t total) {
    show_progress(*static_cast<ProgressLine *>(context), done, total);
}

// The CRC-32 of a whole file, holes as zeros, as gzip's trailer holds it,
// and its length: the two outputs of one read through it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool crc_of(int fd, off_t &len, std::uint32_t &crc) {
    constexpr std::size_t room = std::size_t{256} << 10;
    // Static, so the 256 KiB stay off the stack; two calls at once would share it.
    static unsigned char buf[room];
    uLong sum = crc32(0, nullptr, 0);
    len = 0;
    for (;;) {
        // len doubles as the read offset, so the descriptor's own position neither matters nor
        // moves.
        const ssize_t n = pread(fd, buf, room, len);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1) {
            return false;
        }
        if (n == 0) {
            break;
        }
        sum = crc32(sum, buf, static_cast<uInt>(n));
        len += n;
    }
    crc = static_cast<std::uint32_t>(sum);
    return true;
}

} // namespace

// Adds a slash only where one is needed: "/" and "a" give "/a", and an empty folder text gives the
// bare name.
std::string shown(const Folder &folder, const std::string &name) {
    return folder.shown + (folder.shown.empty() || folder.shown.back() == '/' ? "" : "/") + name;
}

bool exists(const Folder &folder, const std::string &name, struct stat *st) {
    struct stat here {};
    return fstatat(folder.fd.get(), name.c_str(), st != nullptr ? st : &here,
                   AT_SYMLINK_NOFOLLOW) == 0;
}

bool own_file(const struct stat &st, uid_t self) {
    return S_ISREG(st.st_mode) && st.st_uid == self && st.st_nlink == 1;
}

// Meant for an entry own_file refused: the tests run in turn, and the owner is what remains once
// type and link count have passed.
std::string what_it_is(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory";
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (st.st_nlink != 1) {
        return "a file with " + std::to_string(st.st_nlink) + " names";
    }
    return "owned by uid " + std::to_string(st.st_uid);
}

Fd open_own(const Folder &folder, const std::string &name, uid_t self, std::string &why) {
    // O_NOFOLLOW makes a symbolic link fail here, so it is reported as an open error and not
    // through what_it_is.
    Fd fd(openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) == -1) {
        why = "cannot open " + shown(folder, name) + ": " + std::strerror(errno);
        return Fd();
    }
    if (!own_file(st, self)) {
        why = shown(folder, name) + " is " + what_it_is(st) + ", not a copy of the log's";
        return Fd();
    }
    // O_NONBLOCK was needed only for the open; it is cleared so that later reads behave normally.
    const int flags = fcntl(fd.get(), F_GETFL);
    (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool sync_folder(const Folder &folder, std::string &why) {
    // "." relative to the held descriptor is that same directory, whatever its path names by now.
    const Fd dir(openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) == -1) {
        why = "cannot flush " + folder.shown + " to storage: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

std::string refusal_text(const Refusal &why) {
    char *text = nullptr;
    std::size_t len = 0;
    std::FILE *f = open_memstream(&text, &len);
    if (f == nullptr) {
        return "not safe as root";
    }
    explain_refusal(f, "", why);
    // Closing the stream completes text and len, so they are read only afterwards; the buffer is
    // then ours to free.
    std::fclose(f);
    std::string s(text, len);
    std::free(text);
    if (s.compare(0, 2, ": ") == 0) {
        s.erase(0, 2);
    }
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    // The way out it names is this program's: a run as that user.
    const std::string theirs = "-- copytrunc ...";
    // The space found is at offset 12, so "-- copytrunc ..." becomes "-- copytrunc-rotate ...".
    // The result no longer matches, so searching again from the same place ends.
    for (std::size_t at = s.find(theirs); at != std::string::npos; at = s.find(theirs, at)) {
        s.insert(at + theirs.find(' ', 3), "-rotate");
    }
    return s;
}

// The name in the folder, then the path for where there is no /proc.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::string held_path(const Folder &folder, const std::string &name, const std::string &fallback) {
    // A child resolves /proc/self as itself, so it must have the folder's descriptor open under
    // the same number.
    if (access("/proc/self/fd", X_OK) == 0) {
        return "/proc/self/fd/" + std::to_string(folder.fd.get()) + "/" + name;
    }
    return fallback;
}

bool take_looks(int fd, const struct stat &log, const struct stat &copy, std::string &why) {
    // A log of 0640 and a copy of 0600 give 0600; set-id and sticky bits are masked off.
    const mode_t bits = log.st_mode & copy.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    // As root, failing to set the owner fails the call; for other users the group below is best
    // effort, and so are the times.
    if (fchmod(fd, bits) == -1 || (geteuid() == 0 && fchown(fd, log.st_uid, log.st_gid) == -1)) {
        why = "cannot give it the log's mode and owner: " + std::string(std::strerror(errno));
        return false;
    }
    if (geteuid() != 0) {
        (void)fchown(fd, static_cast<uid_t>(-1), log.st_gid); // only where the run is in that group
    }
    const timespec times[2] = {platform::atime_of(copy), platform::mtime_of(copy)};
    (void)futimens(fd, times);
    return true;
}

// With 100 MiB of which 30 are data, 70 MiB are holes and 60 < 100, so it is kept sparse. With 200
// MiB and 110 of data, 220 is not below 200, so it is compressed. A negative count from data_bytes
// also means compressing.
bool keep_sparse(int fd, const struct stat &st) {
    const off_t data = data_bytes(fd);
    return data >= 0 && st.st_size - data >= sparse_holes && data * 2 < st.st_size;
}

bool compress_ready(const Folder &folder, int from, const std::string &tmp, Codec codec, int level,
                    const struct stat &log, const Reporter &r, const std::string &log_path,
                    off_t &stored, std::string &why) {
    struct stat copy {};
    if (fstat(from, &copy) == -1) {
        why = "cannot look at the copy: " + std::string(std::strerror(errno));
        return false;
    }
    (void)unlinkat(folder.fd.get(), tmp.c_str(), 0);
    // O_EXCL guarantees a new file even if the name reappeared after the unlink, and O_RDWR lets
    // verify read back through the same descriptor.
    const Fd out(openat(folder.fd.get(), tmp.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file));
    if (!out.valid()) {
        why = "cannot create " + shown(folder, tmp) + ": " + std::strerror(errno);
        return false;
    }
    // Used for every failure once the file exists, so none leaves it behind.
    const auto give_up = [&](const std::string &text) {
        (void)unlinkat(folder.fd.get(), tmp.c_str(), 0);
        why = text;
        return false;
    };
    ProgressLine progress{&r, log_path, "compressing", now_seconds()};
    const Compressed made =
        compress(from, out.get(), codec, level, {progress_to_reporter, &progress});
    end_progress(progress);
    if (made.failed != Step::none) {
        return give_up("cannot compress it: " + std::string(step_name(made.failed)) + ": " +
                       reason(made));
    }
    progress = {&r, log_path, "checking", now_seconds()};
    // Checks the written file against the sums compress gathered, before anything relies on it.
    const Verified checked = verify(out.get(), codec, made.sums, {progress_to_reporter, &progress});
    end_progress(progress);
    if (checked.flaw != Flaw::none) {
        return give_up("its compressed copy fails its check: " + std::string(reason(checked)));
    }
    if (!take_looks(out.get(), log, copy, why)) {
        return give_up(why);
    }
    // Comes after take_looks so that the flush covers the mode, owner and times as well as the
    // data.
    if (fsync(out.get()) == -1) {
        return give_up("cannot flush " + shown(folder, tmp) + " to storage: " +
                       std::strerror(errno));
    }
    // Set on success alone; a failed call leaves the caller's value as it was.
    stored = made.sums.out_len;
    return true;
}

// Rebuilds from two full reads the sums a compression would have reported, then has verify compare
// them with the gzip file. Any failure to open or read gives false, meaning not proven, so the
// caller must not take it as a reason to drop the plain copy.
bool already_compressed(const Folder &folder, const std::string &gz, int plain) {
    const Fd compressed(
        openat(folder.fd.get(), gz.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!compressed.valid() || fstat(compressed.get(), &st) == -1 || !S_ISREG(st.st_mode)) {
        return false;
    }
    Sums sums;
    return crc_of(plain, sums.in_len, sums.in_crc) &&
           crc_of(compressed.get(), sums.out_len, sums.out_crc) &&
           verify(compressed.get(), Codec::gzip, sums).flaw == Flaw::none;
}

} // namespace rotate
