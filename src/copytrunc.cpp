// copytrunc SRC DST: move the contents of SRC into DST and leave SRC in place
// with length 0, so that a program that keeps SRC open and appends to it goes
// on writing into the same, now empty, file.
//
// The source is destroyed, so every step that could leave the data anywhere
// but in DST ends the run before SRC is emptied.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

// Logs pass 4 GiB; a 32-bit build must not wrap or refuse them.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

namespace {

// The chunk is fixed at 1 KiB: one read and one write per KiB, nothing more.
constexpr std::size_t chunk_size = 1024;
using Chunk = std::array<char, chunk_size>;
constexpr off_t chunk_len = chunk_size;

// A new destination inherits the source's read/write/execute bits, never its
// set-user-ID, set-group-ID or sticky bits.
constexpr mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;

constexpr off_t end_of_any_file = std::numeric_limits<off_t>::max();

// Runs on one source exclude each other with a record lock on its last
// possible byte, where no data ever is. Writers that lock at all mostly use
// flock(2), which never meets it, so it holds none of them up.
constexpr off_t run_lock_byte = end_of_any_file;

// How long the final step waits for a writer's flock(2): long enough to slip
// between the writes of one that locks each write, short enough that one that
// holds the lock for good only delays the rotation.
constexpr int writer_lock_tries = 100;
constexpr long writer_lock_pause_ns = 1'000'000;

// The last pass may copy what the pass before it did plus this much; a writer
// that appends more meanwhile outruns the copy, which would then never end.
constexpr off_t last_pass_slack = off_t{1} << 20;

// How much DST may gather before its writeback is started, so that the final
// fsync finds little left to do.
constexpr off_t writeback_every = off_t{8} << 20;

// The two ends of the copy and what each allows.
struct Ends {
    int src;
    bool src_regular; // only then are holes asked for: devices answer lseek oddly
    int dst;
    bool dst_ours;    // a regular file this run emptied: holes are left by seeking
    bool dst_appends; // standard output's file, appending: holes are left by lengthening it
    bool dst_syncs;   // a regular file or block device: fsync applies
    std::FILE *out;   // where "greshka pri pisnaeto" goes
};

// The first chunk copied that holds more than zeros, to recognise SRC by at
// the end (a chunk of zeros would match a regrown file's hole), and where
// SRC's data began.
struct Kept {
    off_t data_from = -1;
    off_t at = -1;
    std::size_t len = 0;
    bool zeros = false;
    Chunk bytes{};
};

// SRC is intact when this is called, so a partial copy is worth nothing; left
// in place on a full file system, it would fail the writer's next lines too.
void give_back(const Ends &ends) {
    if (ends.dst_ours) {
        (void)ftruncate(ends.dst, 0);
    }
}

[[noreturn]] void write_failed(const Ends &ends) {
    std::perror("Unable to write");
    std::fprintf(ends.out, "greshka pri pisnaeto");
    give_back(ends);
    std::exit(1);
}

// xfs reserves space past the end of a file that grows; a later write or
// lengthening past that space would keep it, inside what should be a hole.
void punch(const Ends &ends, off_t from, off_t len) {
    if (fallocate(ends.dst, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, len) == -1 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        write_failed(ends);
    }
}

// Short writes are finished before the caller reads on.
void put(const Ends &ends, const char *bytes, std::size_t len) {
    for (std::size_t done = 0; done < len;) {
        const ssize_t n = write(ends.dst, bytes + done, len - done);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that moves nothing would spin forever; report it as the
            // full device it most likely is.
            if (n == 0) {
                errno = ENOSPC;
            }
            write_failed(ends);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Copies SRC from `at` up to `until`, or to its end if that comes first, and
// returns the offset reached. Holes are skipped where the file system reports
// them: DST gets them by seeking or lengthening, or as zeros where it can do
// neither. On a regular file each stretch is read after seeking to it; where
// the file system cannot report holes, and on a pipe, reading goes on from
// where the last call stopped.
off_t copy(const Ends &ends, off_t at, off_t until, Chunk &buf, Kept &first) {
    off_t dst_hole_end = -1; // DST's offset after a seek that no write has followed
    off_t unsynced = 0;
    while (at < until) {
        // The next stretch of data is [data, hole); where the file system
        // cannot tell, all of it is data.
        off_t data = at;
        off_t hole = until;
        if (ends.src_regular) {
            if (const off_t found = lseek(ends.src, at, SEEK_DATA); found != -1) {
                data = std::min(found, until);
                if (data < until) {
                    hole = lseek(ends.src, data, SEEK_HOLE);
                    if (hole == -1 && errno == ENXIO) {
                        until = at; // shortened since: the caller will see it
                        continue;
                    }
                    if (hole == -1 || lseek(ends.src, data, SEEK_SET) == -1) {
                        std::perror("Unable to read");
                        std::exit(1);
                    }
                    hole = hole > data ? std::min(hole, until) : until;
                }
            } else if (errno == ENXIO) {
                data = until; // nothing but a hole up to the end
            } else if (errno != EINVAL && errno != EOPNOTSUPP) {
                std::perror("Unable to read");
                std::exit(1);
            }
        }

        if (first.data_from == -1) {
            first.data_from = data;
        }
        if (const off_t gap = data - at; gap > 0) {
            if (ends.dst_ours) {
                dst_hole_end = lseek(ends.dst, gap, SEEK_CUR);
                if (dst_hole_end == -1) {
                    write_failed(ends);
                }
                punch(ends, dst_hole_end - gap, gap);
            } else if (ends.dst_appends) {
                // The next write lands at the end, wherever the offset is.
                struct stat st {};
                if (fstat(ends.dst, &st) == -1 || ftruncate(ends.dst, st.st_size + gap) == -1) {
                    write_failed(ends);
                }
                punch(ends, st.st_size, gap);
            } else {
                buf.fill(0);
                for (off_t left = gap; left > 0; left -= chunk_len) {
                    put(ends, buf.data(), static_cast<std::size_t>(std::min(left, chunk_len)));
                }
            }
            at = data;
        }

        while (at < hole) {
            const auto want = static_cast<std::size_t>(std::min(hole - at, chunk_len));
            const ssize_t got = read(ends.src, buf.data(), want);
            if (got == 0) {
                until = at; // SRC ended early: a pipe's end, or it was shortened
                break;
            }
            if (got == -1) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("Unable to read");
                std::exit(1);
            }
            if (first.len == 0 || first.zeros) {
                first.at = at;
                first.len = static_cast<std::size_t>(got);
                first.zeros =
                    std::all_of(buf.data(), buf.data() + got, [](char c) { return c == 0; });
                std::copy_n(buf.data(), got, first.bytes.data());
            }
            put(ends, buf.data(), static_cast<std::size_t>(got));
            at += got;
            dst_hole_end = -1;
            // Only a head start for the fsync that follows the copy, which
            // reports any failure this could.
            if (ends.dst_syncs && (unsynced += got) >= writeback_every) {
                unsynced = 0;
                (void)sync_file_range(ends.dst, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
        }
    }
    // A seek past the end does not lengthen DST; a hole at SRC's end must.
    if (dst_hole_end != -1 && ftruncate(ends.dst, dst_hole_end) == -1) {
        write_failed(ends);
    }
    return at;
}

// False when another run is moving this file. The lock stays with its own
// descriptor, left open, until the process ends: the data descriptor is
// read-only, and a write lock needs write access. A source this run may not
// write is one it cannot empty, so it needs no lock.
bool claim(const char *path) {
    // O_NONBLOCK: should the path have become a FIFO since it was opened,
    // this must not wait for a reader; the reopen will see the change.
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return true;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = run_lock_byte;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
        return true;
    }
    // Where the file system has no such locks, there is nothing to exclude by.
    const bool taken = errno == EAGAIN || errno == EACCES;
    close(fd);
    return !taken;
}

bool not_before(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

struct Look {
    off_t size;
    timespec mtime;
};

// A file's length and modification time past any attribute cache (a FUSE
// mirror keeps one), or, where the system cannot give that, the look taken.
Look look_at(int dirfd, const char *path, int flags, const struct stat &taken) {
    constexpr unsigned wanted = STATX_SIZE | STATX_MTIME;
    struct statx x {};
    if (statx(dirfd, path, flags | AT_STATX_FORCE_SYNC, wanted, &x) == 0 &&
        (x.stx_mask & wanted) == wanted) {
        return {static_cast<off_t>(x.stx_size),
                {static_cast<time_t>(x.stx_mtime.tv_sec), static_cast<long>(x.stx_mtime.tv_nsec)}};
    }
    return {taken.st_size, taken.st_mtim};
}

// One file seen through two mounts, such as an overlay and its lower
// directory or a FUSE mirror, shows two device numbers but keeps its inode
// number, length and modification time. A writer may append between the
// looks, so DST must fall between a look at SRC before it and one after. The
// fresh looks are taken only when the inode numbers already match.
bool same_file(int src, const struct stat &src_st, int dirfd, const char *path, int flags,
               const struct stat &dst_st) {
    if (src_st.st_ino != dst_st.st_ino) {
        return false;
    }
    if (src_st.st_dev == dst_st.st_dev) {
        return true;
    }
    const Look before = look_at(src, "", AT_EMPTY_PATH, src_st);
    const Look dst = look_at(dirfd, path, flags, dst_st);
    const Look after = look_at(src, "", AT_EMPTY_PATH, src_st);
    return before.size <= dst.size && dst.size <= after.size &&
           not_before(dst.mtime, before.mtime) && not_before(after.mtime, dst.mtime);
}

// Standard output's own file or pipe, where our messages would end up inside
// the moved data. A device such as /dev/null is only where both happen to go.
bool is_stdout(const struct stat &st) {
    struct stat out {};
    return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && fstat(STDOUT_FILENO, &out) == 0 &&
           out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// How long the hole SRC starts with is, 0 if it starts with data: up to the
// first byte written, not to the file system's block. A file that starts
// with zero bytes but no hole does not count: binary data may well do that.
off_t leading_hole(const Kept &first) {
    if (first.data_from <= 0 || first.len == 0 || first.zeros) {
        return std::max<off_t>(first.data_from, 0);
    }
    const auto *const begin = first.bytes.data();
    return first.at +
           (std::find_if(begin, begin + first.len, [](char c) { return c != 0; }) - begin);
}

// The directory entry of a new DST must be on storage before the only other
// copy of its data is destroyed.
int sync_directory_of(const char *path) {
    std::array<char, PATH_MAX> dir{};
    const char *const slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        dir[0] = '.';
    } else {
        const auto len = static_cast<std::size_t>(std::max<std::ptrdiff_t>(slash - path, 1));
        if (len >= dir.size()) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::copy_n(path, len, dir.data());
    }
    const int fd = open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    const int synced = fsync(fd);
    const int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}

// A writer that takes flock(LOCK_EX) around each write then loses nothing at
// the emptying. One that never lets go must not stall the rotation: after a
// short wait the run goes on without the lock.
void hold_off_writers(int fd) {
    for (int i = 0; i < writer_lock_tries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            return;
        }
        const timespec pause{0, writer_lock_pause_ns};
        nanosleep(&pause, nullptr);
    }
}

bool still_starts_with(int fd, const Kept &first, Chunk &buf) {
    if (first.len == 0) {
        return true;
    }
    const ssize_t got = pread(fd, buf.data(), first.len, first.at);
    if (got == -1) {
        std::perror("Unable to read");
        std::exit(1);
    }
    return static_cast<std::size_t>(got) == first.len &&
           std::memcmp(buf.data(), first.bytes.data(), first.len) == 0;
}

} // namespace

int main(int argc, char *argv[]) {
    // A reader of standard output that has gone away must not kill the run
    // at the final flush, after the source has been emptied: a status of 141
    // would invite a retry that empties the archive. A file size limit must
    // show as a failed write with its message, not as a silent death.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        std::exit(1);
    }

    // With 0, 1 or 2 closed, SRC or DST would get that number and a message
    // would be written into it. Nothing has been touched yet if this fails.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1) {
            std::exit(1);
        }
    }

    if (argc != 3) {
        std::printf("tzyk nedostatycho parametri");
        std::exit(1);
    }
    const char *const src_path = argv[1];
    const char *const dst_path = argv[2];

    const int src = open(src_path, O_RDONLY);
    if (src == -1) {
        std::printf("ne moje da se otvori");
        std::exit(1);
    }
    struct stat src_st {};
    if (fstat(src, &src_st) == -1) {
        std::printf("ne moje da se otvori");
        std::exit(1);
    }
    // Only a regular file has a length to copy up to and is emptied; a pipe
    // or device is read to its end, and its path checked again, nothing more.
    const bool regular = S_ISREG(src_st.st_mode);

    // Looked at before the run lock is taken, since taking it opens SRC for
    // writing, which on an overlay copies the whole file up: refusing must
    // change nothing. Looked at again once DST is open.
    if (struct stat dst_before{}; stat(dst_path, &dst_before) == 0 &&
                                  same_file(src, src_st, AT_FDCWD, dst_path, 0, dst_before)) {
        std::fputs("Hym ->: source and destination are the same file\n", stderr);
        std::fprintf(is_stdout(dst_before) ? stderr : stdout, "ne moje da se syzdade");
        std::exit(1);
    }

    // Overlapping cron jobs: the later run must stop before it touches DST.
    if (regular && !claim(src_path)) {
        std::fputs("Unable to open: another run is moving the source\n", stderr);
        std::printf("ne moje da se otvori");
        std::exit(1);
    }

    // No O_TRUNC yet: DST may be SRC under another name, and that has to be
    // known before anything is emptied.
    const int opened = open(dst_path, O_WRONLY | O_CREAT, src_st.st_mode & permission_bits);
    if (opened == -1) {
        std::perror("Hym ->");
        std::printf("ne moje da se syzdade");
        std::exit(1);
    }
    struct stat dst_st {};
    if (fstat(opened, &dst_st) == -1) {
        std::perror("Hym ->");
        std::printf("ne moje da se syzdade");
        std::exit(1);
    }

    // When DST is where standard output goes (copytrunc log /dev/stdout >>
    // archive), the data goes through standard output as the caller opened
    // it, so that appending stays appending and nothing of it is emptied, and
    // our messages go to standard error.
    int dst = opened;
    std::FILE *out = stdout;
    const bool to_stdout = is_stdout(dst_st);
    if (to_stdout) {
        close(opened);
        dst = STDOUT_FILENO;
        out = stderr;
    }

    if (same_file(src, src_st, dst, "", AT_EMPTY_PATH, dst_st)) {
        std::fputs("Hym ->: source and destination are the same file\n", stderr);
        std::fprintf(out, "ne moje da se syzdade");
        std::exit(1);
    }
    // Pipes and devices reject ftruncate and have nothing to empty.
    const bool ours = S_ISREG(dst_st.st_mode) && !to_stdout;
    if (ours && ftruncate(dst, 0) == -1) {
        std::perror("Hym ->");
        std::fprintf(out, "ne moje da se syzdade");
        std::exit(1);
    }
    // Holes can be left only where the next write lands at the offset, or,
    // in a file opened for appending, at the end. Pipes and character devices
    // have nothing to flush, and /dev/null rejects fsync.
    const int dst_flags = to_stdout ? fcntl(dst, F_GETFL) : O_WRONLY;
    const Ends ends{src,
                    regular,
                    dst,
                    ours,
                    to_stdout && S_ISREG(dst_st.st_mode) && dst_flags != -1 &&
                        (dst_flags & O_APPEND) != 0,
                    S_ISREG(dst_st.st_mode) || S_ISBLK(dst_st.st_mode),
                    out};

    // First what SRC holds now: a writer that outpaces the copy would
    // otherwise keep it going until the disk is full.
    Chunk buf;
    Kept first;
    const off_t start_len = regular ? src_st.st_size : end_of_any_file;
    off_t copied = copy(ends, 0, start_len, buf, first);
    if (regular && copied < start_len) {
        std::fputs("Unable to open with O_TRUNC: source changed during the copy\n", stderr);
        std::exit(1);
    }
    // The usual cause: a writer without O_APPEND that writes on at its old
    // offset after an emptying. The move itself is sound.
    if (const off_t hole = leading_hole(first); regular && hole > 0) {
        std::fprintf(stderr,
                     "Warning: source starts with a hole of %lld bytes: its writer does not open "
                     "it with O_APPEND\n",
                     static_cast<long long>(hole));
    }

    // The copy, and a new DST's name, must be on storage before the only
    // other copy is destroyed.
    if (ends.dst_syncs && fsync(dst) == -1) {
        std::perror("Unable to sync");
        give_back(ends);
        std::exit(1);
    }
    if (ours && sync_directory_of(dst_path) == -1) {
        std::perror("Unable to sync");
        give_back(ends);
        std::exit(1);
    }
    off_t synced = copied;

    // No O_CREAT: a source that has vanished is not brought back. No
    // O_TRUNC: what gets emptied must first be shown to be what we copied.
    const int reopened = open(src_path, O_RDWR);
    if (reopened == -1) {
        std::perror("Unable to open with O_TRUNC");
        std::exit(1);
    }
    struct stat now {};
    if (fstat(reopened, &now) == -1) {
        std::perror("Unable to open with O_TRUNC");
        std::exit(1);
    }
    // Someone else's emptying (another rotator, `: > log`) is followed by new
    // data that the copy would take for a continuation of the old: the file
    // no longer starts with what was copied. Looked at again under the lock.
    if (now.st_dev != src_st.st_dev || now.st_ino != src_st.st_ino ||
        (regular && (now.st_size < copied || !still_starts_with(reopened, first, buf)))) {
        std::fputs("Unable to open with O_TRUNC: source changed during the copy\n", stderr);
        std::exit(1);
    }

    // A pipe or device has no tail to fetch and nothing to empty; reading a
    // FIFO that we now hold open for writing would never end.
    if (regular) {
        // What the writer appended while the copy was made and synced, copied
        // and synced without holding the writer up: a crash after the
        // emptying can then cost only what the last pass moves.
        const off_t tail_from = copied;
        copied = copy(ends, copied, now.st_size, buf, first);
        if (copied != synced && ends.dst_syncs && fsync(dst) == -1) {
            std::perror("Unable to sync");
            give_back(ends);
            std::exit(1);
        }
        synced = copied;
        const off_t last_pass_limit = copied - tail_from + last_pass_slack;

        hold_off_writers(reopened);
        if (!still_starts_with(reopened, first, buf)) {
            std::fputs("Unable to open with O_TRUNC: source changed during the copy\n", stderr);
            std::exit(1);
        }
        // The last pass, from which no write may escape: it ends when a look
        // at the length finds nothing new, and the emptying follows that look
        // directly.
        const off_t last_from = copied;
        for (;;) {
            if (fstat(reopened, &now) == -1) {
                std::perror("Unable to open with O_TRUNC");
                std::exit(1);
            }
            if (now.st_size == copied) {
                break;
            }
            if (now.st_size < copied) {
                std::fputs("Unable to open with O_TRUNC: source changed during the copy\n", stderr);
                std::exit(1);
            }
            if (now.st_size - last_from > last_pass_limit) {
                std::fputs("Unable to open with O_TRUNC: source grows faster than it is copied\n",
                           stderr);
                std::exit(1);
            }
            copied = copy(ends, copied, now.st_size, buf, first);
        }
        if (ftruncate(reopened, 0) == -1) {
            std::perror("Unable to open with O_TRUNC");
            std::exit(1);
        }
        // Writers are held up for the last pass alone. Were this to fail, the
        // lock would go with the descriptor at the end of the run.
        (void)flock(reopened, LOCK_UN);
    }

    // Success must mean the move survives a crash: DST holds the last pass,
    // and SRC is empty on storage too, or the next rotation would copy it
    // again.
    if (copied != synced && ends.dst_syncs && fsync(dst) == -1) {
        std::perror("Unable to sync");
        std::exit(1);
    }
    if (regular && fsync(reopened) == -1) {
        std::perror("Unable to sync");
        std::exit(1);
    }

    std::fprintf(out, "O_TRUNC succeeded\n");
    // The move is complete: nothing these closes report can undo it, so only
    // the last one sets the status.
    close(dst);
    close(src);
    return close(reopened);
}
