#include "drain.h"

#include "fail.h"
#include "fd.h"
#include "identity.h"
#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

// The drain, and its bounds, in one place.
//
// The first pass copied what SRC held at the start, and it is on storage.
// Then:
//
//  1. Passes that flush: copy what arrived, flush it, look again; at most
//     `flushing_passes` of them, and none begun after `flushing_budget`.
//     Each takes in what arrived during the one before, so what is left
//     unflushed shrinks to what arrives during one flush.
//  2. The writers' flock(2), waited for at most about 0.1 s.
//  3. The last passes, which do not flush: look, copy what arrived, look
//     again, until a look finds nothing new, and empty SRC right after
//     that look. A writer that a flush held up inside write(2) lands its
//     write, and catches up on the ones it owes, before a look can find
//     nothing new: only what arrives between that last look and the
//     emptying call can be lost. Where the lock was taken, nothing can
//     arrive, and what these passes copied is flushed before that look.
//  4. The flush of what the last passes copied, and of the emptied SRC.
//
// A writer slower than the copy leaves less for each pass, so the last
// passes end quickly. All of it has `drain_budget`: a pass that the copy,
// at the pace it has kept, could not finish in the time left means the
// writer outruns it, and the run stops with SRC kept whole. A writer that
// never pauses for as long as one look takes (about 10 us) keeps every
// look finding something: past the budget, one last small pass is copied
// and SRC emptied right after it.

namespace {

constexpr long long ms = 1'000'000; // in nanoseconds
constexpr long long s = 1000 * ms;
constexpr int flushing_passes = 3;
constexpr long long flushing_budget = 500 * ms;
constexpr long long drain_budget = s;
// The least time the last passes get, however long the flushes took.
constexpr long long last_passes_budget = 200 * ms;
// What one pass of a writer that never pauses may bring: past the budget,
// a pass no bigger than this is the writer's pace in calls, not in bytes.
constexpr off_t small_pass = off_t{64} << 10;

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * s + t.tv_nsec;
}

// The descriptor that reads SRC: past the daemon's caches on FUSE.
int reader(const Flow &flow, const Source &src) {
    return flow.uncached ? src.uncached : src.fd;
}

// Bytes the copy moves in `ns` at the pace it has kept; the most there is
// before it has moved enough to tell.
off_t copyable_in(const Flow &flow, long long ns) {
    constexpr off_t enough_to_tell = off_t{1} << 20;
    if (flow.moved < enough_to_tell || flow.copy_ns <= 0 || ns <= 0) {
        return ns <= 0 ? 0 : std::numeric_limits<off_t>::max();
    }
    const long double bytes = static_cast<long double>(flow.moved) * static_cast<long double>(ns) /
                              static_cast<long double>(flow.copy_ns);
    return bytes >= static_cast<long double>(std::numeric_limits<off_t>::max())
               ? std::numeric_limits<off_t>::max()
               : static_cast<off_t>(bytes);
}

long long per_second(off_t bytes, long long ns) {
    return ns <= 0 ? 0
                   : static_cast<long long>(static_cast<long double>(bytes) * s /
                                            static_cast<long double>(ns));
}

// SRC's name must still lead to the file that was copied.
void check_name(const Source &src) {
    struct stat now {};
    const Place &at = *src.at;
    if (fstatat(at.dir, at.name, &now, at.follow ? 0 : AT_SYMLINK_NOFOLLOW) == -1) {
        cannot_empty_source();
    }
    if (!same_identity(now, src.st)) {
        source_changed();
    }
}

// Someone else's emptying, then new data: the length alone would take it
// for a continuation. The marks see any emptying; the first and last
// chunks copied, still in place, see one where the system keeps no marks.
void check_not_emptied(Flow &flow, const Source &src) {
    for (const platform::CutMark &mark : src.marks) {
        if (platform::cut_since(mark) == platform::Answer::yes) {
            source_changed();
        }
    }
    if (!still_holds(reader(flow, src), flow.seen, flow.buf)) {
        source_changed();
    }
}

// How far SRC now reaches, or `until_end` when it reaches past what its
// daemon reports; a shrink below what was copied is an emptying by someone
// else. `settle` first waits for a write in progress: the file systems that
// lock a file for each write (ext4, xfs, btrfs) make a lookup of its data
// wait for that lock, where a look at its length does not.
constexpr off_t until_end = std::numeric_limits<off_t>::max();

off_t look(Flow &flow, const Source &src, bool settle) {
    if (settle && !flow.uncached) {
        (void)lseek(src.fd, flow.copied, SEEK_DATA);
    }
    if (flow.uncached) {
        // The daemon refreshes its caches when the file is opened (sshfs
        // does), and the kernel takes the length from it past its own: only
        // then can a read reach past the length it held. A read just before
        // what was copied must find a byte; one at it, the next one, if
        // there is more.
        const Fd fresh(platform::open_uncached(src.at->dir, src.at->name, src.at->follow));
        struct stat now {};
        if (!fresh.valid() || platform::fresh_stat(fresh.get(), now) == -1) {
            cannot_empty_source();
        }
        char *const byte = flow.buf.data();
        if (flow.copied > 0) {
            const ssize_t last = pread(fresh.get(), byte, 1, flow.copied - 1);
            if (last == -1) {
                read_failed();
            }
            if (last == 0) {
                source_changed();
            }
        }
        const ssize_t next = pread(fresh.get(), byte, 1, flow.copied);
        if (next == -1) {
            read_failed();
        }
        return next > 0 ? until_end : flow.copied;
    }
    struct stat now {};
    if (platform::fresh_stat(src.fd, now) == -1) {
        cannot_empty_source();
    }
    if (now.st_size < flow.copied) {
        source_changed();
    }
    return now.st_size;
}

[[noreturn]] void outruns(const Flow &flow, const Source &src, off_t at_start, long long since) {
    struct stat now {};
    const off_t grown = platform::fresh_stat(src.fd, now) == 0
                            ? std::max<off_t>(now.st_size, flow.copied)
                            : flow.copied;
    source_outruns_copy(per_second(grown - at_start, now_ns() - since),
                        per_second(flow.moved, flow.copy_ns));
}

} // namespace

void copy_pass(Flow &flow, const Source &src, off_t until) {
    Ends ends = flow.ends;
    if (flow.uncached) {
        // Plain reads to the file's real end, which only they find.
        ends.src = src.uncached;
        ends.past_caches = true;
    }
    const long long started = now_ns();
    const off_t from = flow.copied;
    flow.copied = copy(ends, flow.ways, from, until, flow.buf, flow.seen);
    flow.copy_ns += now_ns() - started;
    flow.moved += flow.copied - from;
}

void flush(Flow &flow) {
    if (flow.synced == flow.copied) {
        return;
    }
    if (flow.ends.dst_syncs && fsync(flow.ends.dst) == -1) {
        sync_failed();
    }
    flow.synced = flow.copied;
}

void mark_source(Source &src, off_t last) {
    (void)platform::mark_page(src.fd, 0, src.marks[0]);
    if (src.marks[0].len == 0 || last >= static_cast<off_t>(src.marks[0].len)) {
        (void)platform::mark_page(src.fd, last, src.marks[1]);
    }
}

namespace {

// Where the drain began, which the writer's pace is judged from.
struct Start {
    long long at;
    off_t length;
};

// 1. The passes that flush: each takes in what arrived during the one
// before, so what is left unflushed shrinks to what arrives during a flush.
void passes_that_flush(Flow &flow, const Source &src, Start start, off_t until) {
    for (int flushes = 0; until != flow.copied && flushes < flushing_passes; ++flushes) {
        const long long elapsed = now_ns() - start.at;
        const off_t pass = until == until_end ? 0 : until - flow.copied;
        if (elapsed > flushing_budget || pass > copyable_in(flow, flushing_budget - elapsed)) {
            return; // the last passes judge whether the writer outruns the copy
        }
        copy_pass(flow, src, until);
        flush(flow);
        until = look(flow, src, false);
    }
}

// 3. The last passes, which do not flush but where the lock was taken:
// until a look, made after waiting for a write in progress, finds nothing
// new; the emptying follows that look directly.
void last_passes(Flow &flow, const Source &src, Start start, bool locked) {
    const long long deadline = std::max(start.at + drain_budget, now_ns() + last_passes_budget);
    bool may_flush = locked;
    for (;;) {
        for (const platform::CutMark &mark : src.marks) {
            if (platform::cut_since(mark) == platform::Answer::yes) {
                source_changed();
            }
        }
        const off_t until = look(flow, src, true);
        if (until == flow.copied) {
            if (may_flush && flow.synced != flow.copied) {
                flush(flow);
                may_flush = false;
                continue;
            }
            return;
        }
        const long long left = deadline - now_ns();
        const off_t pass = until == until_end ? 0 : until - flow.copied;
        if (left <= 0) {
            // Past the budget, only a writer that never pauses for as long
            // as a look takes is left: one last small pass, and the emptying.
            if (pass > small_pass) {
                outruns(flow, src, start.length, start.at);
            }
            copy_pass(flow, src, until);
            return;
        }
        if (pass > copyable_in(flow, left)) {
            outruns(flow, src, start.length, start.at);
        }
        copy_pass(flow, src, until);
    }
}

// 4. The emptying, and then what the last passes copied: it arrived during
// the last flush or after it, and a writer that never pauses never leaves
// a flush with nothing after it. It is flushed now, before SRC's emptying
// is, so a power cut in the few milliseconds between can cost at most
// that; what SRC held at the start, and what the passes that flush copied,
// was on storage before the emptying. Success must mean the move survives
// a crash: SRC empty on storage too, or the next rotation would copy it
// again.
void empty_and_flush(Flow &flow, const Source &src) {
    // Nothing of DST may be taken back once SRC starts to be emptied.
    clear_undo();
    if (ftruncate(src.for_emptying, 0) == -1) {
        cannot_empty_source();
    }
    source_emptied();
    // Writers are held up for the last passes alone. Were this to fail,
    // the lock would go with the descriptor at the end of the run.
    (void)flock(src.for_emptying, LOCK_UN);
    flush(flow);
    if (fsync(src.for_emptying) == -1) {
        sync_failed();
    }
}

} // namespace

void drain_and_empty(Flow &flow, Source &src) {
    // A pipe or device has no tail to fetch and nothing to empty; its name
    // is looked at once more, nothing else.
    if (!S_ISREG(src.st.st_mode)) {
        check_name(src);
        return;
    }
    if (src.for_emptying == -1) {
        errno = src.why_not;
        cannot_empty_source();
    }
    check_name(src);
    const long long started = now_ns();
    off_t until = look(flow, src, false);
    const Start start{started, std::min(until, flow.copied)};
    check_not_emptied(flow, src);
    // A FUSE daemon may report a length it has cached: from here on, the
    // length is what reads past its caches find.
    flow.uncached = src.uncached != -1;
    if (flow.uncached) {
        until = look(flow, src, false);
    }
    passes_that_flush(flow, src, start, until);
    // 2. The writers' lock, and the checks that SRC is still what was copied.
    const bool locked = hold_off_writers(src.for_emptying);
    check_name(src);
    check_not_emptied(flow, src);
    last_passes(flow, src, start, locked);
    empty_and_flush(flow, src);
}
