// The life of one move, step by step. The source is destroyed, so every step
// that could leave the data anywhere but in DST ends the run before SRC is
// emptied; each step's failures are the named ones in fail.h.

#include "move.h"

#include "copy.h"
#include "drain.h"
#include "fail.h"
#include "fd.h"
#include "identity.h"
#include "lock.h"
#include "platform.h"
#include "process.h"
#include "walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <limits>

// Logs pass 4 GiB; a 32-bit build must not wrap or refuse them.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

namespace {

// A new destination inherits the source's read/write/execute bits, never its
// set-user-ID, set-group-ID or sticky bits.
constexpr mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;

constexpr off_t end_of_any_file = std::numeric_limits<off_t>::max();

// SRC as the run finds, opens and locks it.
struct SourceSide {
    Walk walk;
    Place at{};
    Source src{};
    Fd fd;
    Fd uncached;
    Fd for_emptying;
    Fd root_lock;
};

// DST as the run finds and opens it.
struct DestinationSide {
    Walk walk;
    Place at{};
    struct stat found_st {};
    Found found = Found::none;
    bool is_stdout = false;
    Fd fd;
    int out = STDOUT_FILENO;
    struct stat now {};
    bool ours = false; // a regular file this run emptied
};

// Where the messages go is settled before the first of them, from the entry
// that DST's own walk finds: never from a path followed without it.
void look_at_destination(const char *path, bool as_root, DestinationSide &dst) {
    dst.found = find(path, as_root, dst.walk, dst.at, dst.found_st);
    dst.is_stdout = dst.found == Found::entry && is_stdout(dst.found_st);
    if (dst.is_stdout) {
        messages_to_stderr();
    }
}

// SRC's length is read past the kernel's caches everywhere; on FUSE its
// daemon may keep caches of its own, which only reads reach. Root does not
// use a file on FUSE at all: the walk refuses the mounts on the way, and
// this a file mounted on its own.
void read_past_daemon_caches(bool as_root, SourceSide &s) {
    if (!S_ISREG(s.src.st.st_mode) || platform::on_fuse(s.src.fd) != platform::Answer::yes) {
        return;
    }
    if (as_root) {
        cannot_open_source(refuse_at(s.at, s.walk, Refusal::Kind::fuse));
    }
    s.uncached.reset(platform::open_uncached(s.at.dir, s.at.name, s.at.follow));
    s.src.uncached = s.uncached.get();
    if (!s.uncached.valid()) {
        std::array<char, PATH_MAX> mount{};
        platform::mount_point_of(s.src.fd, mount.data(), mount.size());
        length_unconfirmed(mount.data());
    }
}

// Opens and checks SRC, and marks it right after its length is first
// looked at. Only a regular file has a length to copy up to and is emptied;
// a pipe or device is read to its end, and its name checked again, nothing
// more.
void open_source(const char *path, bool as_root, SourceSide &s) {
    s.src.at = &s.at;
    if (find(path, as_root, s.walk, s.at, s.src.st) == Found::failed) {
        cannot_open_source(s.walk.refusal);
    }
    s.fd.reset(open_at(s.at, O_RDONLY));
    s.src.fd = s.fd.get();
    if (!s.fd.valid()) {
        cannot_open_source(why_not(s.at, s.walk));
    }
    if (platform::fresh_stat(s.src.fd, s.src.st) == -1 ||
        !may_use(s.at, s.src.fd, s.src.st, s.walk) || is_closed_standard(s.src.st)) {
        cannot_open_source(s.walk.refusal);
    }
    if (S_ISREG(s.src.st.st_mode) && s.src.st.st_size > 0) {
        mark_source(s.src, s.src.st.st_size - 1);
    }
    read_past_daemon_caches(as_root, s);
}

// DST is looked at before the run lock is taken, since taking it opens SRC
// for writing, which on an overlay copies the whole file up: refusing must
// change nothing. A path to a standard descriptor that was closed leads
// nowhere the data could be kept.
void check_destination(const SourceSide &s, DestinationSide &d) {
    if (d.found == Found::failed) {
        cannot_create_destination(d.walk.refusal);
    }
    if (d.found == Found::none) {
        return;
    }
    if (d.at.exposed) {
        cannot_create_destination(refuse_at(d.at, d.walk, Refusal::Kind::exists));
    }
    if (is_closed_standard(d.found_st)) {
        errno = EBADF;
        cannot_create_destination(d.walk.refusal);
    }
    if (one_file(s.src.fd, s.src.st, s.src.uncached, d.at, d.found_st)) {
        same_file();
    }
}

// Overlapping cron jobs: the later run must stop before it touches DST.
// The descriptor the lock is taken with is the one SRC is emptied with; a
// source this run may not write it cannot empty either, and says so once
// the copy is made.
void lock_source(bool as_root, SourceSide &s) {
    if (!S_ISREG(s.src.st.st_mode)) {
        return;
    }
    s.for_emptying.reset(open_at(s.at, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    s.src.for_emptying = s.for_emptying.get();
    s.src.why_not = errno;
    if (!s.for_emptying.valid()) {
        return;
    }
    struct stat opened {};
    if (fstat(s.src.for_emptying, &opened) == -1 || !same_identity(opened, s.src.st)) {
        source_changed();
    }
    switch (claim(s.src.for_emptying, s.src.st, s.src.fd, as_root, s.root_lock)) {
    case Claim::ours:
        return;
    case Claim::taken:
        another_run();
    case Claim::keeps_nobody_out:
        lock_keeps_nobody_out();
    case Claim::held_by_reader:
        held_by_reader();
    }
}

// Opens DST, without O_TRUNC yet: it may be SRC under another name, and
// that has to be known before anything is emptied. When DST is where
// standard output goes (copytrunc log /dev/stdout >> archive), the data goes
// through standard output as the caller opened it, so that appending stays
// appending and nothing of it is emptied.
void open_destination(const SourceSide &s, DestinationSide &d) {
    if (!d.is_stdout) {
        d.fd.reset(
            create_at(d.at, O_WRONLY | O_CLOEXEC, s.src.st.st_mode & permission_bits, d.walk));
        if (!d.fd.valid()) {
            cannot_create_destination(d.walk.refusal);
        }
        d.out = d.fd.get();
    }
    if (fstat(d.out, &d.now) == -1 || (!d.is_stdout && !may_use(d.at, d.out, d.now, d.walk))) {
        cannot_create_destination(d.walk.refusal);
    }
    // Looked at again if DST was replaced since the look. One that this open
    // created is plainly another file; so is an empty one beside a SRC that
    // is not, when SRC's length was read past every cache.
    const bool new_since = d.found != Found::entry || !same_identity(d.found_st, d.now);
    const bool plainly_other =
        d.now.st_size == 0 &&
        (d.found == Found::none ||
         (s.src.st.st_size > 0 && s.src.uncached == -1 && platform::looks_are_fresh));
    if (same_identity(s.src.st, d.now) ||
        (new_since && !plainly_other &&
         one_file(s.src.fd, s.src.st, s.src.uncached, d.out, d.now))) {
        same_file();
    }
    // Pipes and devices reject ftruncate and have nothing to empty.
    d.ours = S_ISREG(d.now.st_mode) && !d.is_stdout;
    if (d.ours) {
        if (ftruncate(d.out, 0) == -1) {
            cannot_create_destination(d.walk.refusal);
        }
        undo_by_emptying(d.out);
    }
}

// The copy's two ends. Holes can be left only where the next write lands at
// the offset, or, in a file opened for appending, at the end. Pipes and
// character devices have nothing to flush, and /dev/null rejects fsync.
Ends ends_of(const SourceSide &s, const DestinationSide &d) {
    const int flags = d.is_stdout ? fcntl(d.out, F_GETFL) : O_WRONLY;
    const bool appends =
        d.is_stdout && S_ISREG(d.now.st_mode) && flags != -1 && (flags & O_APPEND) != 0;
    // An archive on standard output that a failed run appended to is cut
    // back, where what this run writes lands at its end.
    if (d.is_stdout && S_ISREG(d.now.st_mode) &&
        (appends || lseek(d.out, 0, SEEK_CUR) == d.now.st_size)) {
        undo_by_cutting_back(d.out, d.now.st_size);
    }
    return {s.src.fd, S_ISREG(s.src.st.st_mode),
            d.out,    d.ours,
            appends,  S_ISREG(d.now.st_mode) || S_ISBLK(d.now.st_mode)};
}

// Copies what SRC holds now: a writer that outpaces the copy would otherwise
// keep it going until the disk is full.
void copy_first(Flow &flow, const Source &src) {
    const bool regular = S_ISREG(src.st.st_mode);
    const off_t start_len = regular ? src.st.st_size : end_of_any_file;
    copy_pass(flow, src, start_len);
    if (regular && flow.copied < start_len) {
        source_changed();
    }
    if (const off_t hole = leading_hole(flow.seen); regular && hole > 0) {
        warn_leading_hole(hole);
    }
}

// The copy, and a new DST's name, on storage before the only other copy is
// destroyed: the directory flushed is the one that holds DST's entry, as the
// walk found it.
void flush_first(Flow &flow, const DestinationSide &d) {
    if (flow.ends.dst_syncs && fsync(d.out) == -1) {
        sync_failed();
    }
    if (d.ours) {
        const Fd dir(openat(d.at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid() || fsync(dir.get()) == -1) {
            sync_failed();
        }
    }
    flow.synced = flow.copied;
}

// The move is complete: nothing these closes report can undo it, so only the
// last one sets the status.
int close_all(SourceSide &s, DestinationSide &d) {
    d.fd.reset();
    s.uncached.reset();
    if (!s.for_emptying.valid()) {
        return s.fd.close();
    }
    s.fd.reset();
    return s.for_emptying.close();
}

} // namespace

int move_file(MovePaths paths) {
    const bool as_root = geteuid() == 0;
    DestinationSide dst;
    look_at_destination(paths.dst, as_root, dst);
    SourceSide src;
    open_source(paths.src, as_root, src);
    check_destination(src, dst);
    lock_source(as_root, src);
    open_destination(src, dst);
    Flow flow{ends_of(src, dst)};
    copy_first(flow, src.src);
    flush_first(flow, dst);
    drain_and_empty(flow, src.src);
    report_success();
    return close_all(src, dst);
}
