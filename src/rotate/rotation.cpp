#include "rotate/rotation.h"

#include "core/fail.h"
#include "core/fd.h"
#include "core/lock.h"
#include "core/walk.h"
#include "rotate/compress.h"
#include "rotate/rights.h"
#include "rotate/run_move.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace rotate {

namespace {

// A generation is kept sparse and uncompressed, rather than compressed
// byte by byte, when most of it is holes and they come to this much: a
// hole compresses no faster than the zeros it stands for, and a log's
// owner can make one of 15 TB in a moment.
constexpr off_t sparse_holes = off_t{64} << 20;

constexpr mode_t private_file = 0600;

// The log as the rotation holds it: its directory, open, and the log's name
// in it. Every file the rotation touches is reached from that descriptor,
// never by a name looked up again.
struct Log {
    std::string path; // as given, for messages
    Fd dir;
    std::string where; // the directory, as the walk went, for messages
    std::string name;
    struct stat st {};
    uid_t self = 0; // the user whose rights the run has
};

std::string of(const Log &log, const std::string &suffix) {
    return log.name + suffix;
}

// A name in the log's directory, for messages.
std::string shown(const Log &log, const std::string &name) {
    return log.where + (log.where.empty() || log.where.back() == '/' ? "" : "/") + name;
}

std::string generation(const Log &log, int n, const char *ext) {
    return of(log, "." + std::to_string(n) + ext);
}

bool exists(const Log &log, const std::string &name, struct stat *st = nullptr) {
    struct stat here {};
    return fstatat(log.dir.get(), name.c_str(), st != nullptr ? st : &here, AT_SYMLINK_NOFOLLOW) ==
           0;
}

std::string user_text(uid_t uid) {
    return "uid " + std::to_string(uid);
}

// The refusal's own line, without the prefix copytrunc puts before it.
std::string refusal_text(const Refusal &why) {
    char *text = nullptr;
    std::size_t len = 0;
    std::FILE *f = open_memstream(&text, &len);
    if (f == nullptr) {
        return "not safe as root";
    }
    explain_refusal(f, "", why);
    std::fclose(f);
    std::string s(text, len);
    std::free(text);
    if (s.compare(0, 2, ": ") == 0) {
        s.erase(0, 2);
    }
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

// Finds the log again with the run's rights: judged for them where the run
// began as root, as any program would otherwise.
bool open_log(const Log &want, bool began_as_root, bool stays_root, Log &log, bool &missing,
              std::string &why) {
    Walk w;
    Place at{};
    log.path = want.path;
    log.self = want.self;
    const Found found = began_as_root ? (stays_root ? find(want.path.c_str(), true, w, at, log.st)
                                                    : find_for(want.path.c_str(), want.self, w, at,
                                                               log.st))
                                      : find(want.path.c_str(), false, w, at, log.st);
    missing = found == Found::none;
    if (found == Found::failed) {
        why = w.refusal.kind == Refusal::Kind::none ? std::string(std::strerror(errno))
              : stays_root                          ? refusal_text(w.refusal)
                                                    : "cannot tell whose rights to rotate it with: " +
                                       refusal_text(w.refusal) + "; nothing done";
        return false;
    }
    log.dir.reset(at.dir);
    log.name = at.name;
    log.where = w.shown.data();
    if (missing) {
        why = "does not exist";
        return false;
    }
    if (!S_ISREG(log.st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    return true;
}

// What an entry is, for a refusal of it.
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
    return "owned by " + user_text(st.st_uid);
}

// Only a regular file of the run's user with one name can be a copy the
// move left: what copytrunc, run as that user, could have made.
bool own_file(const Log &log, const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == log.self && st.st_nlink == 1;
}

// LOG.1, found at the start: a leftover of a run that stopped after moving
// the log, or something else, which is not read.
bool check_leftover(const Log &log, bool &there, std::string &why) {
    struct stat st {};
    there = exists(log, of(log, ".1"), &st);
    if (there && !own_file(log, st)) {
        why = log.path + ".1 is " + what_it_is(st) + ", not a copy left by a rotation run as " +
              user_text(log.self) + "; it is not read: move it away; nothing done";
        return false;
    }
    return true;
}

Fd open_own(const Log &log, const std::string &name, std::string &why) {
    Fd fd(openat(log.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) == -1) {
        why = "cannot open " + shown(log, name) + ": " + std::strerror(errno);
        return Fd();
    }
    if (!own_file(log, st)) {
        why = name + " is " + what_it_is(st) + ", not a copy of the log's";
        return Fd();
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The rotation's lock, beside the log, for runs of this user: a regular file
// of the run's user with one name, made 0600 whatever the umask. One that is
// not is not used: where a run began as root, its lock in root's own
// directory keeps other rotations out regardless.
enum class Locked { ours, held, failed };

Locked lock_beside(const Log &log, bool root_locked, Fd &lock, const Reporter &r,
                   std::string &why) {
    const std::string name = of(log, ".rotate.lock");
    lock.reset(openat(log.dir.get(), name.c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, private_file));
    struct stat st {};
    if (lock.valid() && fstat(lock.get(), &st) == 0 && own_file(log, st)) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return Locked::ours;
        }
        if (errno == EWOULDBLOCK) {
            return Locked::held;
        }
    }
    const int saved = errno;
    lock.reset();
    if (root_locked) {
        say(r, Level::note, log.path,
            log.path + ".rotate.lock is not a lock file of " + user_text(log.self) +
                "'s and is not used: root's own lock keeps other rotations out");
        return Locked::ours;
    }
    why = "cannot use the lock file " + log.path + ".rotate.lock: " +
          (exists(log, name, &st) ? "it is " + what_it_is(st) + "; remove it"
                                  : std::string(std::strerror(saved)));
    return Locked::failed;
}

// A hash of the log's path names root's lock for its rotations: a path is
// what a rotation is asked to rotate.
std::string root_lock_name(const std::string &path) {
    char cwd[PATH_MAX];
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            absolute = std::string(cwd) + "/" + path;
        }
    }
    constexpr std::uint64_t fnv_basis = 14695981039346656037ULL;
    constexpr std::uint64_t fnv_prime = 1099511628211ULL;
    std::uint64_t h = fnv_basis;
    for (const char c : absolute) {
        h = (h ^ static_cast<unsigned char>(c)) * fnv_prime;
    }
    char name[40];
    std::snprintf(name, sizeof name, "rotate.%016llx.lock", static_cast<unsigned long long>(h));
    return name;
}

// The CRC-32 of a whole file, holes as zeros, as gzip's trailer holds it.
bool crc_of(int fd, off_t &len, std::uint32_t &crc) {
    constexpr std::size_t room = std::size_t{256} << 10;
    static unsigned char buf[room];
    uLong sum = crc32(0, nullptr, 0);
    len = 0;
    for (;;) {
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

// Whether LOG.1.gz already holds exactly what LOG.1 holds: a run that
// stopped right before removing LOG.1.
bool already_compressed(const Log &log, int plain) {
    std::string why;
    const Fd gz(openat(log.dir.get(), of(log, ".1.gz").c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!gz.valid() || fstat(gz.get(), &st) == -1 || !S_ISREG(st.st_mode)) {
        return false;
    }
    Sums sums;
    return crc_of(plain, sums.in_len, sums.in_crc) && crc_of(gz.get(), sums.out_len, sums.out_crc) &&
           verify(gz.get(), Codec::gzip, sums).flaw == Flaw::none;
}

void progress_to_reporter(void *context, off_t done, off_t total) {
    show_progress(*static_cast<ProgressLine *>(context), done, total);
}

// The first free slot among LOG.1 .. LOG.KEEP, or KEEP, whose generation
// the shift replaces: a gap (from a crash in a shift) is filled rather than
// pushing the oldest out. Files numbered above KEEP are not touched.
int free_slot(const Log &log, int keep) {
    for (int n = 1; n <= keep; ++n) {
        if (!exists(log, generation(log, n, ".gz")) && !exists(log, generation(log, n, ".sparse"))) {
            return n;
        }
    }
    return keep;
}

// Shifts LOG.1 .. LOG.(n-1) up by one, highest first, whichever form each
// has, the one at LOG.n being replaced.
bool shift(const Log &log, int n, std::string &why) {
    for (int i = n; i > 1; --i) {
        for (const char *ext : {".gz", ".sparse"}) {
            const std::string from = generation(log, i - 1, ext);
            const std::string to = generation(log, i, ext);
            struct stat st {};
            if (!exists(log, from)) {
                continue;
            }
            if (exists(log, to, &st) && S_ISDIR(st.st_mode)) {
                why = log.path + "." + std::to_string(i) + ext + " is a directory";
                return false;
            }
            // A slot holds one form: the other one it had goes with it.
            const std::string other = generation(log, i, std::strcmp(ext, ".gz") == 0 ? ".sparse" : ".gz");
            if (exists(log, other) && unlinkat(log.dir.get(), other.c_str(), 0) == -1) {
                why = "cannot remove " + other + ": " + std::strerror(errno);
                return false;
            }
            if (renameat(log.dir.get(), from.c_str(), log.dir.get(), to.c_str()) == -1) {
                why = "cannot rename " + from + " to " + to + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

bool sync_dir(const Log &log, std::string &why) {
    const Fd dir(openat(log.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) == -1) {
        why = "cannot flush the log's directory to storage: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// What a settled generation came to, for the run's line.
struct Settled {
    std::string name;
    off_t moved = 0;
    off_t stored = 0;
    bool sparse = false;
};

// Gives a new generation the log's permission bits, and its owner where
// the run is root (its group where the run is in it), and the copy's times.
// No bit the copy itself lacks: a leftover copy may be any file of the
// run's user that someone renamed to that name, where others may write the
// directory, and must not become more readable for it.
bool take_the_logs_looks(const Log &log, int fd, const struct stat &copy, std::string &why) {
    const mode_t bits = log.st.st_mode & copy.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    if (fchmod(fd, bits) == -1 ||
        (geteuid() == 0 && fchown(fd, log.st.st_uid, log.st.st_gid) == -1)) {
        why = "cannot give it the log's mode and owner: " + std::string(std::strerror(errno));
        return false;
    }
    if (geteuid() != 0) {
        (void)fchown(fd, static_cast<uid_t>(-1), log.st.st_gid); // only where the run is in that group
    }
    const timespec times[2] = {copy.st_atim, copy.st_mtim};
    (void)futimens(fd, times);
    return true;
}

// Makes LOG.1 the newest generation: compressed into LOG.1.gz.tmp beside it,
// checked by reading it back, given the log's looks and flushed; only then
// the older generations shifted, the new one renamed into place, the
// directory flushed, and LOG.1 removed. A log that is mostly holes is kept
// sparse and uncompressed, as LOG.1.sparse.
bool settle(const Log &log, const Settings &s, const Reporter &r, Settled &done, std::string &why) {
    const Fd plain = open_own(log, of(log, ".1"), why);
    struct stat copy {};
    if (!plain.valid() || fstat(plain.get(), &copy) == -1) {
        return false;
    }
    done.moved = copy.st_size;
    const off_t data = data_bytes(plain.get());
    done.sparse = data >= 0 && copy.st_size - data >= sparse_holes && data * 2 < copy.st_size;
    if (done.sparse) {
        const int n = free_slot(log, s.keep);
        if (!take_the_logs_looks(log, plain.get(), copy, why) || fsync(plain.get()) == -1 ||
            !shift(log, n, why)) {
            return false;
        }
        done.name = generation(log, 1, ".sparse");
        done.stored = data;
        if (renameat(log.dir.get(), of(log, ".1").c_str(), log.dir.get(), done.name.c_str()) == -1) {
            why = "cannot rename " + log.path + ".1: " + std::strerror(errno);
            return false;
        }
        return sync_dir(log, why);
    }
    const std::string tmp = of(log, ".1.gz.tmp");
    (void)unlinkat(log.dir.get(), tmp.c_str(), 0);
    Fd out(openat(log.dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  private_file));
    if (!out.valid()) {
        why = "cannot create " + log.path + ".1.gz.tmp: " + std::strerror(errno);
        return false;
    }
    const auto give_up = [&](const std::string &text) {
        (void)unlinkat(log.dir.get(), tmp.c_str(), 0);
        why = text;
        return false;
    };
    ProgressLine progress{&r, log.path, "compressing", now_seconds()};
    const Compressed made = compress(plain.get(), out.get(), s.codec, s.level,
                                     {progress_to_reporter, &progress});
    end_progress(progress);
    if (made.failed != Step::none) {
        return give_up("cannot compress " + log.path + ".1: " + step_name(made.failed) + ": " +
                       reason(made));
    }
    progress = {&r, log.path, "checking", now_seconds()};
    const Verified checked =
        verify(out.get(), s.codec, made.sums, {progress_to_reporter, &progress});
    end_progress(progress);
    if (checked.flaw != Flaw::none) {
        return give_up("the compressed copy of " + log.path + ".1 fails its check: " +
                       reason(checked));
    }
    if (!take_the_logs_looks(log, out.get(), copy, why)) {
        return give_up(why);
    }
    if (fsync(out.get()) == -1) {
        return give_up("cannot flush " + log.path + ".1.gz.tmp to storage: " +
                       std::strerror(errno));
    }
    done.stored = made.sums.out_len;
    done.name = generation(log, 1, ".gz");
    const int n = free_slot(log, s.keep);
    if (!shift(log, n, why)) {
        return give_up(why);
    }
    if (renameat(log.dir.get(), tmp.c_str(), log.dir.get(), done.name.c_str()) == -1) {
        return give_up("cannot rename " + log.path + ".1.gz.tmp to " + log.path + ".1.gz: " +
                       std::strerror(errno));
    }
    // The new names must be on storage before the only other copy goes.
    if (!sync_dir(log, why)) {
        return false;
    }
    if (unlinkat(log.dir.get(), of(log, ".1").c_str(), 0) == -1) {
        why = "cannot remove " + log.path + ".1 (it is in " + log.path + ".1.gz): " +
              std::strerror(errno);
        return false;
    }
    return true;
}

// A path the move reaches the log's directory by: the one the rotation
// holds, through /proc where there is one, so that nothing renamed since
// can steer it.
std::string held_path(const Log &log, const std::string &name) {
    if (access("/proc/self/fd", X_OK) == 0) {
        return "/proc/self/fd/" + std::to_string(log.dir.get()) + "/" + name;
    }
    const std::size_t slash = log.path.find_last_of('/');
    return (slash == std::string::npos ? std::string() : log.path.substr(0, slash + 1)) + name;
}

// The move of LOG into LOG.1, and what to do with LOG.1 after a failure.
bool move_log(const Log &log, const Reporter &r, std::string &why) {
    const MoveResult m = run_move(held_path(log, log.name), held_path(log, of(log, ".1")));
    const std::string said = "copytrunc " + log.path + " " + log.path + ".1 failed (status " +
                             std::to_string(m.status) + "): " + m.said;
    switch (m.moved) {
    case Moved::done:
        return true;
    case Moved::src_whole:
        // LOG.1 was this run's own: the leftover check found none.
        (void)unlinkat(log.dir.get(), of(log, ".1").c_str(), 0);
        why = said + "; " + log.path + " still holds its data";
        return false;
    case Moved::another_run:
        why = said + "; nothing was moved";
        return false;
    case Moved::src_changed:
    case Moved::src_emptied:
        break;
    }
    say(r, Level::step, log.path, said);
    why = said + "; " + log.path + ".1 is kept, the next run compresses it";
    return false;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

Outcome failed(const Reporter &r, const std::string &log, const std::string &why) {
    say(r, Level::error, log, why);
    return Outcome::failed;
}

} // namespace

Outcome rotate_log(const std::string &path, const Settings &s, const Reporter &r) {
    const double started = now_seconds();
    const bool began_as_root = geteuid() == 0;
    Rights rights;
    rights.uid = geteuid();
    rights.root = true;
    bool missing = false;
    std::string why;
    Fd root_lock;
    // As root: whose rights, and root's own lock for this log, before the
    // rights are given up.
    if (began_as_root) {
        if (!choose_rights(path, rights, missing, why)) {
            return failed(r, path, why);
        }
        if (!rights.root) {
            say(r, Level::step, path, "rotating with the rights of " + rights.name);
        }
        if (!s.dry_run && lock_as_root(root_lock_name(path).c_str(), root_lock) == RootLock::taken) {
            say(r, Level::note, path, "another rotation of it is running; nothing done");
            return Outcome::held;
        }
        if (!s.dry_run && !drop_to(rights, why)) {
            return failed(r, path, why + "; nothing done");
        }
    }
    Log want;
    want.path = path;
    want.self = rights.root ? 0 : rights.uid;
    if (!began_as_root) {
        want.self = geteuid();
    }
    Log log;
    if (!open_log(want, began_as_root, rights.root || !began_as_root, log, missing, why)) {
        return failed(r, path, why);
    }
    bool leftover = false;
    if (!check_leftover(log, leftover, why)) {
        return failed(r, path, why);
    }
    // An idle log costs not even a lock file.
    if (!leftover && !s.rotate_empty && log.st.st_size == 0) {
        say(r, Level::step, path, "empty: left alone");
        return Outcome::left_alone;
    }
    if (s.dry_run) {
        say(r, Level::done, path,
            std::string("would ") + (leftover ? "make the leftover " + path + ".1 a generation, then " : "") +
                "move " + size_text(log.st.st_size) + " into " + path + ".1, compress it into " +
                path + ".1.gz and keep " + std::to_string(s.keep) + " generations" +
                (rights.root ? "" : ", with the rights of " + rights.name));
        return Outcome::rotated;
    }
    Fd lock;
    switch (lock_beside(log, root_lock.valid(), lock, r, why)) {
    case Locked::ours:
        break;
    case Locked::held:
        say(r, Level::note, path,
            "another rotation of it is running (" + path + ".rotate.lock is locked); nothing done");
        return Outcome::held;
    case Locked::failed:
        return failed(r, path, why);
    }
    Settled done;
    // Under the lock: a leftover LOG.1 (a run stopped after moving the log)
    // holds data that is in no other file, and the move would empty it.
    if (!check_leftover(log, leftover, why)) {
        return failed(r, path, why);
    }
    if (leftover) {
        const Fd plain = open_own(log, of(log, ".1"), why);
        if (!plain.valid()) {
            return failed(r, path, why);
        }
        if (already_compressed(log, plain.get())) {
            if (unlinkat(log.dir.get(), of(log, ".1").c_str(), 0) == -1) {
                return failed(r, path, "cannot remove " + path + ".1 (it is in " + path +
                                           ".1.gz): " + std::strerror(errno));
            }
            say(r, Level::note, path,
                "removed " + path + ".1, left by an earlier run: " + path + ".1.gz holds it");
        } else if (!settle(log, s, r, done, why)) {
            return failed(r, path, why);
        } else {
            say(r, Level::note, path,
                path + ".1 was left by an earlier run; it is now " + shown(log, done.name));
        }
    }
    struct stat now {};
    if (fstatat(log.dir.get(), log.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        !s.rotate_empty && now.st_size == 0) {
        say(r, Level::step, path, "empty: left alone");
        return done.name.empty() ? Outcome::left_alone : Outcome::rotated;
    }
    if (!move_log(log, r, why) || !settle(log, s, r, done, why)) {
        return failed(r, path, why);
    }
    const std::string stored =
        done.sparse ? "kept sparse and uncompressed, " + size_text(done.stored) + " of data"
                    : size_text(done.stored);
    say(r, Level::done, path,
        "moved " + size_text(done.moved) + " into " + shown(log, done.name) + ", " + stored +
            ", in " + seconds_text(now_seconds() - started));
    return Outcome::rotated;
}

} // namespace rotate
