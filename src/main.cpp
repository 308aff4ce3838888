// copytrunc SRC DST: move the contents of SRC into DST and leave SRC in place
// with length 0, so that a program that keeps SRC open and appends to it goes
// on writing into the same, now empty, file.
//
// The source is destroyed, so every step that could leave the data anywhere
// but in DST ends the run before SRC is emptied. This file is the life of one
// run, step by step; each step's failure is the named one beside it (fail.h).

#include "copy.h"
#include "fail.h"
#include "identity.h"
#include "lock.h"
#include "platform.h"
#include "walk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>

// Logs pass 4 GiB; a 32-bit build must not wrap or refuse them.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

namespace {

// A new destination inherits the source's read/write/execute bits, never its
// set-user-ID, set-group-ID or sticky bits.
constexpr mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;

constexpr off_t end_of_any_file = std::numeric_limits<off_t>::max();

// Each of the last passes may copy what the pass before it did plus this
// much; a writer that appends more meanwhile outruns the copy, which would
// then never end.
constexpr off_t last_pass_slack = off_t{1} << 20;

// A writer that never pauses for as long as a flush takes finds every look
// after one changed: after this many the run gives up, SRC kept whole.
constexpr int last_pass_syncs = 1000;

// A reader of standard output that has gone away must not kill the run at
// the final flush, after the source has been emptied: a status of 141 would
// invite a retry that empties the archive. A file size limit must show as a
// failed write with its message, not as a silent death. And with 0, 1 or 2
// closed, SRC or DST would get that number and a message would be written
// into it. Nothing has been touched yet if any of this fails.
void prepare_process() {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        std::exit(1);
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1) {
            std::exit(1);
        }
    }
}

// The directory entry of a new DST must be on storage before the only other
// copy of its data is destroyed. Root's walk holds DST's directory; any
// other run finds it by the path's text, as the open did.
int sync_directory(const Place &dst_at, const char *path) {
    int fd = -1;
    if (dst_at.dir != AT_FDCWD) {
        fd = openat(dst_at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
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
        fd = open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd == -1) {
        return -1;
    }
    const int synced = fsync(fd);
    const int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}

// Whether DST holds something that is not yet on storage and cannot be put
// there.
bool unsynced(const Ends &ends, off_t copied, off_t &synced) {
    if (copied == synced) {
        return false;
    }
    synced = copied;
    return ends.dst_syncs && fsync(ends.dst) == -1;
}

} // namespace

int main(int argc, char *argv[]) {
    prepare_process();
    if (argc != 3) {
        wrong_use();
    }
    const char *const src_path = argv[1];
    const char *const dst_path = argv[2];
    // Where the messages go is settled before the first of them.
    const bool dst_is_stdout = names_stdout(dst_path);
    if (dst_is_stdout) {
        messages_to_stderr();
    }
    const bool as_root = geteuid() == 0;

    // Open and check SRC.
    Walk src_walk;
    Place src_at{};
    struct stat src_st {};
    if (find(src_path, as_root, src_walk, src_at, src_st) == -1) {
        cannot_open_source(src_walk.refusal);
    }
    const int src = open_at(src_at, O_RDONLY);
    if (src == -1) {
        cannot_open_source(why_not(src_at, src_walk));
    }
    if (platform::fresh_stat(src, src_st) == -1) {
        cannot_open_source(src_walk.refusal);
    }
    if (!may_use(src_at, src_st, src_walk)) {
        cannot_open_source(src_walk.refusal);
    }
    // Only a regular file has a length to copy up to and is emptied; a pipe
    // or device is read to its end, and its path checked again, nothing more.
    const bool regular = S_ISREG(src_st.st_mode);

    // Look at DST before the run lock is taken, since taking it opens SRC
    // for writing, which on an overlay copies the whole file up: refusing
    // must change nothing. Standard output's file is used as it is given.
    Walk dst_walk;
    Place dst_at{AT_FDCWD, dst_path, true, false};
    struct stat dst_st {};
    int dst_found = 0;
    if (!dst_is_stdout) {
        dst_found = find(dst_path, as_root, dst_walk, dst_at, dst_st);
        if (dst_found == -1) {
            cannot_create_destination(dst_walk.refusal);
        }
        if (dst_found == 1 && one_file(src, src_st, dst_at, dst_st)) {
            same_file();
        }
    }

    // Overlapping cron jobs: the later run must stop before it touches DST.
    const Claim run = regular ? claim(src_at, src) : Claim::ours;
    if (run == Claim::taken) {
        another_run();
    }
    if (run == Claim::keeps_nobody_out) {
        lock_keeps_nobody_out();
    }

    // Open DST, without O_TRUNC yet: it may be SRC under another name, and
    // that has to be known before anything is emptied. When DST is where
    // standard output goes (copytrunc log /dev/stdout >> archive), the data
    // goes through standard output as the caller opened it, so that
    // appending stays appending and nothing of it is emptied.
    int dst = STDOUT_FILENO;
    if (!dst_is_stdout) {
        dst = create_at(dst_at, O_WRONLY | O_CLOEXEC, src_st.st_mode & permission_bits, dst_walk);
        if (dst == -1) {
            cannot_create_destination(dst_walk.refusal);
        }
    }
    struct stat dst_now {};
    if (fstat(dst, &dst_now) == -1) {
        cannot_create_destination(dst_walk.refusal);
    }
    if (!may_use(dst_at, dst_now, dst_walk)) {
        cannot_create_destination(dst_walk.refusal);
    }
    // Looked at again if DST was replaced since the look. One that this open
    // created, or any empty one beside a SRC that is not, is plainly another
    // file.
    const bool new_since = dst_found != 1 || !same_identity(dst_st, dst_now);
    const bool plainly_other = dst_now.st_size == 0 && (dst_found == 0 || src_st.st_size > 0);
    if (same_identity(src_st, dst_now) ||
        (new_since && !plainly_other && one_file(src, src_st, dst, dst_now))) {
        same_file();
    }
    // Pipes and devices reject ftruncate and have nothing to empty.
    const bool ours = S_ISREG(dst_now.st_mode) && !dst_is_stdout;
    if (ours && ftruncate(dst, 0) == -1) {
        cannot_create_destination(dst_walk.refusal);
    }
    // Holes can be left only where the next write lands at the offset, or,
    // in a file opened for appending, at the end. Pipes and character devices
    // have nothing to flush, and /dev/null rejects fsync.
    const int dst_flags = dst_is_stdout ? fcntl(dst, F_GETFL) : O_WRONLY;
    const Ends ends{src,
                    regular,
                    dst,
                    ours,
                    dst_is_stdout && S_ISREG(dst_now.st_mode) && dst_flags != -1 &&
                        (dst_flags & O_APPEND) != 0,
                    S_ISREG(dst_now.st_mode) || S_ISBLK(dst_now.st_mode)};

    // Copy what SRC holds now: a writer that outpaces the copy would
    // otherwise keep it going until the disk is full.
    Chunk buf;
    Seen seen;
    const off_t start_len = regular ? src_st.st_size : end_of_any_file;
    off_t copied = copy(ends, 0, start_len, buf, seen);
    if (regular && copied < start_len) {
        source_changed();
    }
    if (const off_t hole = leading_hole(seen); regular && hole > 0) {
        warn_leading_hole(hole);
    }

    // The copy, and a new DST's name, on storage before the only other copy
    // is destroyed.
    if (ends.dst_syncs && fsync(dst) == -1) {
        sync_failed(give_back_fd(ends));
    }
    if (ours && sync_directory(dst_at, dst_path) == -1) {
        sync_failed(give_back_fd(ends));
    }
    off_t synced = copied;

    // Reopen and check. No O_CREAT: a source that has vanished is not
    // brought back. No O_TRUNC: what gets emptied must first be shown to be
    // what was copied. Someone else's emptying (another rotator, `: > log`)
    // is followed by new data that the copy would take for a continuation of
    // the old: the file no longer holds what was copied where it was.
    const int reopened = open_at(src_at, O_RDWR);
    if (reopened == -1) {
        cannot_empty_source();
    }
    struct stat now {};
    if (platform::fresh_stat(reopened, now) == -1) {
        cannot_empty_source();
    }
    if (!same_identity(now, src_st) ||
        (regular && (now.st_size < copied || !still_holds(reopened, seen, buf)))) {
        source_changed();
    }

    // A pipe or device has no tail to fetch and nothing to empty; reading a
    // FIFO that we now hold open for writing would never end.
    if (regular) {
        // Drain the tail: what the writer appended while the copy was made
        // and synced, copied and synced without holding the writer up.
        const off_t tail_from = copied;
        copied = copy(ends, copied, now.st_size, buf, seen);
        if (unsynced(ends, copied, synced)) {
            sync_failed(give_back_fd(ends));
        }
        const off_t tail = copied - tail_from;
        if (platform::fresh_stat(reopened, now) == -1) {
            cannot_empty_source();
        }
        const off_t before_wait = now.st_size;

        hold_off_writers(reopened);
        if (!still_holds(reopened, seen, buf)) {
            source_changed();
        }
        // The last passes, from which no write may escape: copy what
        // arrived, sync it, look again, until a look finds nothing that is
        // not both copied and on storage; the emptying follows that look
        // directly. A copy that keeps up takes in less at each pass: each may
        // copy what the one before it did plus 1 MiB. The first may copy what
        // the tail did and what arrived while the run waited for the lock,
        // which a writer that holds it for good piles up no faster than the
        // copy; the first after a sync, what arrived during the sync.
        constexpr off_t any = -1;
        off_t allowed = any;
        bool first = true;
        int syncs = 0;
        for (;;) {
            if (platform::fresh_stat(reopened, now) == -1) {
                cannot_empty_source();
            }
            if (first) {
                allowed = tail + std::max<off_t>(now.st_size - before_wait, 0) + last_pass_slack;
                first = false;
            }
            if (now.st_size < copied) {
                source_changed();
            }
            if (now.st_size == copied && synced == copied) {
                break;
            }
            if (now.st_size == copied) {
                if (++syncs > last_pass_syncs) {
                    source_outruns_copy();
                }
                if (unsynced(ends, copied, synced)) {
                    sync_failed(give_back_fd(ends));
                }
                if (!still_holds(reopened, seen, buf)) {
                    source_changed();
                }
                allowed = any;
                continue;
            }
            const off_t pass = now.st_size - copied;
            if (allowed != any && pass > allowed) {
                source_outruns_copy();
            }
            copied = copy(ends, copied, now.st_size, buf, seen);
            allowed = pass + last_pass_slack;
        }
        if (ftruncate(reopened, 0) == -1) {
            cannot_empty_source();
        }
        // Writers are held up for the last passes alone. Were this to fail,
        // the lock would go with the descriptor at the end of the run.
        (void)flock(reopened, LOCK_UN);

        // Success must mean the move survives a crash: SRC empty on storage
        // too, or the next rotation would copy it again.
        if (fsync(reopened) == -1) {
            sync_failed(-1);
        }
    }

    report_success();
    // The move is complete: nothing these closes report can undo it, so only
    // the last one sets the status.
    close(dst);
    close(src);
    return close(reopened);
}
