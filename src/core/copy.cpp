#include "copy.h"

#include "fail.h"
#include "platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

constexpr off_t chunk_len = chunk_size;

// How much DST may gather before its writeback is started: the disk writes
// while the copy goes on, and the fsync after it finds little left to do.
constexpr off_t writeback_every = off_t{8} << 20;

// The buffer for the ways that go through the process: as large as the
// readers of pipes and the copies in coreutils use, aligned for reads past
// a FUSE daemon's caches (O_DIRECT).
constexpr std::size_t big_len = std::size_t{256} << 10;
constexpr std::size_t direct_io_alignment = 4096;
alignas(direct_io_alignment) char big[big_len];

// The most one call of the kernel's copy is asked for: no more than DST
// gathers between two starts of its writeback. A call copies all it is asked
// for before it returns, so a larger step would leave the disk idle while it
// runs and then hand it the whole step at once.
constexpr std::size_t in_kernel_step = static_cast<std::size_t>(writeback_every);

// xfs reserves space past the end of a file that grows; a later write or
// lengthening past that space would keep it, inside what should be a hole.
void punch(const Ends &ends, off_t from, off_t len) {
    if (platform::punch_hole(ends.dst, from, len) == -1) {
        write_failed();
    }
}

// Short writes are finished before the caller reads on; a DST of the run's
// own is written at the offset the data has in SRC.
void put(const Ends &ends, const char *bytes, std::size_t len, off_t at) {
    for (std::size_t done = 0; done < len;) {
        const ssize_t n = ends.dst_ours ? pwrite(ends.dst, bytes + done, len - done,
                                                 at + static_cast<off_t>(done))
                                        : write(ends.dst, bytes + done, len - done);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that moves nothing would spin forever; report it as
            // the full device it most likely is.
            if (n == 0) {
                errno = ENOSPC;
            }
            write_failed();
        }
        done += static_cast<std::size_t>(n);
        count_put(n);
    }
}

// DST's share of a hole in SRC: nothing for a DST of the run's own, which
// is written by offset; a lengthening of an appended file; zeros where it
// can do neither (a pipe, say).
void skip(const Ends &ends, off_t from, off_t gap) {
    if (ends.dst_ours) {
        punch(ends, from, gap);
        return;
    }
    if (ends.dst_appends) {
        // The next write lands at the end, wherever the offset is.
        struct stat st {};
        if (fstat(ends.dst, &st) == -1 || ftruncate(ends.dst, st.st_size + gap) == -1) {
            write_failed();
        }
        count_put(gap);
        punch(ends, st.st_size, gap);
        return;
    }
    std::memset(big, 0, std::min<std::size_t>(big_len, static_cast<std::size_t>(gap)));
    for (off_t left = gap; left > 0;) {
        const auto len =
            static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(big_len)));
        put(ends, big, len, from + gap - left);
        left -= static_cast<off_t>(len);
    }
}

void keep(Kept &kept, off_t at, const char *bytes, std::size_t len) {
    kept.at = at;
    kept.len = len;
    kept.zeros = std::all_of(bytes, bytes + len, [](char c) { return c == 0; });
    std::copy_n(bytes, len, kept.bytes.data());
}

// The first chunk that holds more than zeros, from bytes at `at` that went
// through the process.
void keep_first(Seen &seen, off_t at, const char *bytes, std::size_t len) {
    for (std::size_t from = 0; from < len && (seen.first.len == 0 || seen.first.zeros);
         from += chunk_size) {
        keep(seen.first, at + static_cast<off_t>(from), bytes + from,
             std::min(chunk_size, len - from));
    }
}

// A part of SRC's offsets, from its first byte up to the one after it.
struct Range {
    off_t from;
    off_t to;
};

// A chunk of SRC read back, the last of `part`, for a stretch that the
// kernel copied.
void keep_last_read(const Ends &ends, Kept &kept, Range part, Chunk &buf) {
    const off_t len = std::min(part.to - part.from, chunk_len);
    const ssize_t got = pread(ends.src, buf.data(), static_cast<std::size_t>(len), part.to - len);
    if (got == -1) {
        read_failed();
    }
    keep(kept, part.to - len, buf.data(), static_cast<std::size_t>(got));
}

bool holds(int fd, const Kept &kept, Chunk &buf) {
    if (kept.len == 0) {
        return true;
    }
    const ssize_t got = pread(fd, buf.data(), kept.len, kept.at);
    if (got == -1) {
        read_failed();
    }
    return static_cast<std::size_t>(got) == kept.len &&
           std::memcmp(buf.data(), kept.bytes.data(), kept.len) == 0;
}

// How far a way got, and whether SRC ended before `to` (it was shortened,
// or a pipe's writer is done).
struct Reach {
    off_t at;
    bool ended;
};

// The whole blocks of a stretch, whose extents a clone can share; none
// where there are none, or no clone is to be tried.
Range whole_blocks(const Ends &ends, Ways &ways, Range stretch) {
    constexpr long least_block = 512;
    const Range none{stretch.to, stretch.to};
    if (!ways.clone || !ends.dst_ours || !ends.src_regular || ends.past_caches) {
        return none;
    }
    if (ways.block == 0) {
        struct stat st {};
        ways.block = fstat(ends.dst, &st) == 0 && st.st_blksize >= least_block ? st.st_blksize : -1;
    }
    if (ways.block < 0) {
        ways.clone = false;
        return none;
    }
    const off_t block = ways.block;
    const off_t start = (stretch.from + block - 1) / block * block;
    const off_t end = stretch.to / block * block;
    return end - start < block ? none : Range{start, end};
}

// Copies a part of SRC in the kernel, while the kernel offers it for these
// two files.
Reach copy_in_kernel(const Ends &ends, Ways &ways, Range part, off_t &unsynced) {
    if (!ways.in_kernel || !ends.src_regular || ends.past_caches) {
        return {part.from, false};
    }
    off_t in = part.from;
    off_t out = part.from;
    while (in < part.to) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(part.to - in, in_kernel_step));
        const ssize_t n =
            platform::copy_in_kernel(ends.src, &in, ends.dst, ends.dst_ours ? &out : nullptr, want);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1) {
            // Not offered for these two (a pipe, an appending file, another
            // file system), or failed: the buffer copies the rest, and
            // reports a real failure as a read or write of its own.
            ways.in_kernel = false;
            return {in, false};
        }
        if (n == 0) {
            return {in, true};
        }
        count_put(n);
        if (ends.dst_syncs && (unsynced += n) >= writeback_every) {
            unsynced = 0;
            platform::start_writeback(ends.dst);
        }
    }
    return {in, false};
}

// Copies a part of SRC through the buffer.
Reach copy_through(const Ends &ends, Range part, Seen &seen, off_t &unsynced) {
    const bool by_offset = ends.src_regular || ends.past_caches;
    off_t at = part.from;
    while (at < part.to) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(part.to - at, big_len));
        const ssize_t got = by_offset ? pread(ends.src, big, want, at) : read(ends.src, big, want);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            read_failed();
        }
        if (got == 0) {
            return {at, true};
        }
        const auto len = static_cast<std::size_t>(got);
        keep_first(seen, at, big, len);
        put(ends, big, len, at);
        const std::size_t tail = std::min(len, chunk_size);
        keep(seen.last, at + got - static_cast<off_t>(tail), big + len - tail, tail);
        at += got;
        if (ends.dst_syncs && (unsynced += got) >= writeback_every) {
            unsynced = 0;
            platform::start_writeback(ends.dst);
        }
    }
    return {at, false};
}

// What a copy that never went through the process leaves to keep: the
// chunks are read back from SRC.
void note_copied(const Ends &ends, Seen &seen, Range part, Chunk &buf) {
    if (part.to <= part.from) {
        return;
    }
    if (seen.first.len == 0 || seen.first.zeros) {
        // A file system's block may start with zeros that were never
        // written: the first chunk that holds more is looked for in one
        // read of the buffer's length.
        const auto want = static_cast<std::size_t>(std::min<off_t>(part.to - part.from, big_len));
        const ssize_t got = pread(ends.src, big, want, part.from);
        if (got == -1) {
            read_failed();
        }
        keep_first(seen, part.from, big, static_cast<std::size_t>(got));
    }
    keep_last_read(ends, seen.last, part, buf);
}

// Copies a part of SRC in the kernel, else through the buffer.
Reach copy_part(const Ends &ends, Ways &ways, Range part, Chunk &buf, Seen &seen, off_t &unsynced) {
    if (part.from >= part.to) {
        return {part.from, false};
    }
    const Reach kernel = copy_in_kernel(ends, ways, part, unsynced);
    note_copied(ends, seen, {part.from, kernel.at}, buf);
    if (kernel.ended || kernel.at == part.to) {
        return kernel;
    }
    return copy_through(ends, {kernel.at, part.to}, seen, unsynced);
}

// Copies one stretch of data: its whole blocks shared where the file system
// can, the rest in the kernel, else through the buffer.
Reach copy_stretch(const Ends &ends, Ways &ways, Range stretch, Chunk &buf, Seen &seen,
                   off_t &unsynced) {
    const Range blocks = whole_blocks(ends, ways, stretch);
    const Reach head = copy_part(ends, ways, {stretch.from, blocks.from}, buf, seen, unsynced);
    if (head.ended || blocks.from == stretch.to) {
        return head;
    }
    if (platform::clone_range(ends.src, ends.dst, blocks.from, blocks.to - blocks.from) == 0) {
        note_copied(ends, seen, blocks, buf);
    } else {
        // Not offered here (ext4, another mount), or failed: either way the
        // next way copies the blocks, and says what fails if anything does.
        ways.clone = false;
        const Reach middle = copy_part(ends, ways, blocks, buf, seen, unsynced);
        if (middle.ended) {
            return middle;
        }
    }
    return copy_part(ends, ways, {blocks.to, stretch.to}, buf, seen, unsynced);
}

} // namespace

// On a regular file each stretch of data is found by asking for it; where
// the file system cannot report holes, all of it is data, and a pipe is
// read on from where the last call stopped.
off_t copy(const Ends &ends, Ways &ways, off_t at, off_t until, Chunk &buf, Seen &seen) {
    off_t unsynced = 0;
    off_t dst_end = -1; // a DST of the run's own must reach SRC's end, hole and all
    while (at < until) {
        // The next stretch of data is [data, hole); where the file system
        // cannot tell, all of it is data.
        off_t data = at;
        off_t hole = until;
        if (ends.src_regular && !ends.past_caches) {
            if (const off_t found = lseek(ends.src, at, SEEK_DATA); found != -1) {
                data = std::min(found, until);
                if (data < until) {
                    hole = lseek(ends.src, data, SEEK_HOLE);
                    if (hole == -1 && errno == ENXIO) {
                        until = at; // shortened since: the caller will see it
                        continue;
                    }
                    if (hole == -1) {
                        read_failed();
                    }
                    hole = hole > data ? std::min(hole, until) : until;
                }
            } else if (errno == ENXIO) {
                data = until; // nothing but a hole up to the end
            } else if (errno != EINVAL && errno != EOPNOTSUPP) {
                read_failed();
            }
        }

        if (seen.data_from == -1) {
            seen.data_from = data;
        }
        if (const off_t gap = data - at; gap > 0) {
            skip(ends, at, gap);
            at = data;
            dst_end = data;
        }
        if (data == hole) {
            continue;
        }
        const Reach reached = copy_stretch(ends, ways, {data, hole}, buf, seen, unsynced);
        dst_end = -1;
        at = reached.at;
        if (reached.ended) {
            break; // SRC ended early: a pipe's end, or it was shortened
        }
    }
    // Written by offset, DST ends at its last byte written; a hole at SRC's
    // end must lengthen it.
    if (ends.dst_ours && dst_end != -1 && ftruncate(ends.dst, dst_end) == -1) {
        write_failed();
    }
    return at;
}

bool still_holds(int fd, const Seen &seen, Chunk &buf) {
    return holds(fd, seen.first, buf) &&
           (seen.last.at == seen.first.at || holds(fd, seen.last, buf));
}

// A file that starts with zero bytes but no hole does not count: binary
// data may well do that.
off_t leading_hole(const Seen &seen) {
    const Kept &first = seen.first;
    if (seen.data_from <= 0 || first.len == 0 || first.zeros) {
        return std::max<off_t>(seen.data_from, 0);
    }
    const auto *const begin = first.bytes.data();
    return first.at +
           (std::find_if(begin, begin + first.len, [](char c) { return c != 0; }) - begin);
}
