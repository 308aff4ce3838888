// copytrunc SRC DST: move the contents of SRC into DST and leave SRC in place
// with length 0, so that a program that keeps SRC open and appends to it goes
// on writing into the same, now empty, file.
//
// The source is destroyed, so every step that could leave the data anywhere
// but in DST ends the run before SRC is emptied. This file is the life of one
// run, step by step; each step's failure is the named one beside it (fail.h).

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

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

// Logs pass 4 GiB; a 32-bit build must not wrap or refuse them.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

namespace {

// A new destination inherits the source's read/write/execute bits, never its
// set-user-ID, set-group-ID or sticky bits.
constexpr mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;

constexpr off_t end_of_any_file = std::numeric_limits<off_t>::max();

// The directory entry of a new DST must be on storage before the only other
// copy of its data is destroyed. Root's walk holds DST's directory; any
// other run finds it by the path's text, as the open did.
int sync_directory(const Place &dst_at, const char *path) {
    Fd fd;
    if (dst_at.dir != AT_FDCWD) {
        fd.reset(openat(dst_at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        fd.reset(open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return fd.valid() ? fsync(fd.get()) : -1;
}

// SRC's length is read past the kernel's caches everywhere; on FUSE its
// daemon may keep caches of its own, which only reads reach. Root does not
// use a file on FUSE at all: the walk refuses the mounts on the way, and
// this a file mounted on its own.
void read_past_daemon_caches(const Place &at, Source &src, bool as_root, Walk &w) {
    if (!S_ISREG(src.st.st_mode) || platform::on_fuse(src.fd) != 1) {
        return;
    }
    if (as_root) {
        cannot_open_source(refuse_at(at, w, Refusal::Kind::fuse));
    }
    src.uncached = platform::open_uncached(at.dir, at.name, at.follow);
    if (src.uncached == -1) {
        std::array<char, PATH_MAX> mount{};
        platform::mount_point_of(src.fd, mount.data(), mount.size());
        length_unconfirmed(mount.data());
    }
}

} // namespace

int main(int argc, char *argv[]) {
    prepare_process();
    if (argc != 3) {
        wrong_use();
    }
    const char *const src_path = argv[1];
    const char *const dst_path = argv[2];
    const bool as_root = geteuid() == 0;

    // Where the messages go is settled before the first of them, from the
    // entry that DST's own walk finds: never from a path followed without it.
    Walk dst_walk;
    Place dst_at{};
    struct stat dst_st {};
    const int dst_found = find(dst_path, as_root, dst_walk, dst_at, dst_st);
    const bool dst_is_stdout = dst_found == 1 && is_stdout(dst_st);
    if (dst_is_stdout) {
        messages_to_stderr();
    }

    // Open and check SRC, and mark it before its length is first looked at.
    Walk src_walk;
    Place src_at{};
    Source src{&src_at};
    if (find(src_path, as_root, src_walk, src_at, src.st) == -1) {
        cannot_open_source(src_walk.refusal);
    }
    Fd src_fd(open_at(src_at, O_RDONLY));
    src.fd = src_fd.get();
    if (!src_fd.valid()) {
        cannot_open_source(why_not(src_at, src_walk));
    }
    if (platform::fresh_stat(src.fd, src.st) == -1 ||
        !may_use(src_at, src.fd, src.st, src_walk) || is_closed_standard(src.st)) {
        cannot_open_source(src_walk.refusal);
    }
    // Only a regular file has a length to copy up to and is emptied; a pipe
    // or device is read to its end, and its path checked again, nothing more.
    const bool regular = S_ISREG(src.st.st_mode);
    if (regular && src.st.st_size > 0) {
        mark_source(src, src.st.st_size - 1);
    }
    read_past_daemon_caches(src_at, src, as_root, src_walk);
    Fd uncached(src.uncached);

    // Look at DST before the run lock is taken, since taking it opens SRC
    // for writing, which on an overlay copies the whole file up: refusing
    // must change nothing. A path to a standard descriptor that was closed
    // leads nowhere the data could be kept.
    if (dst_found == -1) {
        cannot_create_destination(dst_walk.refusal);
    }
    if (dst_found == 1 && dst_at.exposed) {
        cannot_create_destination(refuse_at(dst_at, dst_walk, Refusal::Kind::exists));
    }
    if (dst_found == 1 && is_closed_standard(dst_st)) {
        errno = EBADF;
        cannot_create_destination(dst_walk.refusal);
    }
    if (dst_found == 1 && one_file(src.fd, src.st, src.uncached, dst_at, dst_st)) {
        same_file();
    }

    // Overlapping cron jobs: the later run must stop before it touches DST.
    // The descriptor the lock is taken with is the one SRC is emptied with;
    // a source this run may not write it cannot empty either, and says so
    // once the copy is made.
    Fd for_emptying;
    Fd root_lock;
    if (regular) {
        for_emptying.reset(open_at(src_at, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        src.for_emptying = for_emptying.get();
        src.why_not = errno;
    }
    if (for_emptying.valid()) {
        struct stat opened {};
        if (fstat(src.for_emptying, &opened) == -1 || !same_identity(opened, src.st)) {
            source_changed();
        }
        const Claim run = claim(src.for_emptying, src.st, src.fd, as_root, root_lock);
        if (run == Claim::taken) {
            another_run();
        }
        if (run == Claim::keeps_nobody_out) {
            lock_keeps_nobody_out();
        }
        if (run == Claim::held_by_reader) {
            held_by_reader();
        }
    }

    // Open DST, without O_TRUNC yet: it may be SRC under another name, and
    // that has to be known before anything is emptied. When DST is where
    // standard output goes (copytrunc log /dev/stdout >> archive), the data
    // goes through standard output as the caller opened it, so that
    // appending stays appending and nothing of it is emptied.
    Fd dst_fd;
    int dst = STDOUT_FILENO;
    if (!dst_is_stdout) {
        dst_fd.reset(
            create_at(dst_at, O_WRONLY | O_CLOEXEC, src.st.st_mode & permission_bits, dst_walk));
        if (!dst_fd.valid()) {
            cannot_create_destination(dst_walk.refusal);
        }
        dst = dst_fd.get();
    }
    struct stat dst_now {};
    if (fstat(dst, &dst_now) == -1 ||
        (!dst_is_stdout && !may_use(dst_at, dst, dst_now, dst_walk))) {
        cannot_create_destination(dst_walk.refusal);
    }
    // Looked at again if DST was replaced since the look. One that this open
    // created is plainly another file; so is an empty one beside a SRC that
    // is not, when SRC's length was read past every cache.
    const bool new_since = dst_found != 1 || !same_identity(dst_st, dst_now);
    const bool plainly_other =
        dst_now.st_size == 0 &&
        (dst_found == 0 || (src.st.st_size > 0 && src.uncached == -1 && platform::looks_are_fresh));
    if (same_identity(src.st, dst_now) ||
        (new_since && !plainly_other && one_file(src.fd, src.st, src.uncached, dst, dst_now))) {
        same_file();
    }
    // Pipes and devices reject ftruncate and have nothing to empty.
    const bool ours = S_ISREG(dst_now.st_mode) && !dst_is_stdout;
    if (ours) {
        if (ftruncate(dst, 0) == -1) {
            cannot_create_destination(dst_walk.refusal);
        }
        undo_by_emptying(dst);
    }
    // Holes can be left only where the next write lands at the offset, or,
    // in a file opened for appending, at the end. Pipes and character devices
    // have nothing to flush, and /dev/null rejects fsync.
    const int dst_flags = dst_is_stdout ? fcntl(dst, F_GETFL) : O_WRONLY;
    const bool appends = dst_is_stdout && S_ISREG(dst_now.st_mode) && dst_flags != -1 &&
                         (dst_flags & O_APPEND) != 0;
    if (dst_is_stdout && S_ISREG(dst_now.st_mode) &&
        (appends || lseek(dst, 0, SEEK_CUR) == dst_now.st_size)) {
        undo_by_cutting_back(dst, dst_now.st_size);
    }
    Flow flow{Ends{src.fd, regular, dst, ours, appends,
                   S_ISREG(dst_now.st_mode) || S_ISBLK(dst_now.st_mode)}};

    // Copy what SRC holds now: a writer that outpaces the copy would
    // otherwise keep it going until the disk is full.
    const off_t start_len = regular ? src.st.st_size : end_of_any_file;
    copy_pass(flow, src, start_len);
    if (regular && flow.copied < start_len) {
        source_changed();
    }
    if (const off_t hole = leading_hole(flow.seen); regular && hole > 0) {
        warn_leading_hole(hole);
    }

    // The copy, and a new DST's name, on storage before the only other copy
    // is destroyed.
    if (flow.ends.dst_syncs && fsync(dst) == -1) {
        sync_failed();
    }
    if (ours && sync_directory(dst_at, dst_path) == -1) {
        sync_failed();
    }
    flow.synced = flow.copied;

    // What the writer appended meanwhile, then the emptying.
    drain_and_empty(flow, src);

    report_success();
    // The move is complete: nothing these closes report can undo it, so only
    // the last one sets the status.
    dst_fd.reset();
    uncached.reset();
    if (!for_emptying.valid()) {
        return src_fd.close();
    }
    src_fd.reset();
    return for_emptying.close();
}
