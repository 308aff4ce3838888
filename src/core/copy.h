// The copy: SRC into DST, stretch of data by stretch of data, holes skipped
// where the file system reports them, each stretch in the cheapest way the
// two files allow: their extents shared (a clone, which needs no space), a
// copy inside the kernel, or reads and writes through one large buffer.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdio>

// The chunks kept to recognise SRC by later are this long.
constexpr std::size_t chunk_size = 1024;
using Chunk = std::array<char, chunk_size>;

// The two ends of the copy and what each allows.
struct Ends {
    int src;
    bool src_regular; // read by offset; its holes asked for (devices answer lseek oddly)
    int dst;
    bool dst_ours;    // a regular file this run emptied: written by offset, holes left by skipping
    bool dst_appends; // standard output's file, appending: holes are left by lengthening it
    bool dst_syncs;   // a regular file or block device: fsync applies
    bool past_caches = false; // SRC read past a FUSE daemon's caches: by offset, plainly
};

// Which faster ways are still worth trying: each is given up at its first
// refusal, for the rest of the run, and the stretch it refused goes on the
// next way without losing what was copied.
struct Ways {
    bool clone = true;
    bool in_kernel = true;
    long block = 0; // DST's block, which a clone's ends must fall on; 0 not yet known
};

// A chunk copied, kept to recognise SRC by later: whoever empties SRC and
// writes it again is seen when it no longer holds this at `at`.
struct Kept {
    off_t at = -1;
    std::size_t len = 0;
    bool zeros = false;
    Chunk bytes{};
};

// What the copy has seen of SRC: where its data began, the first chunk that
// holds more than zeros (a chunk of zeros would match a regrown file's
// hole), and the last chunk copied.
struct Seen {
    off_t data_from = -1;
    Kept first{};
    Kept last{};
};

// Copies SRC from `at` up to `until`, or to its end if that comes first,
// and returns the offset reached. A failed write ends the run.
off_t copy(const Ends &ends, Ways &ways, off_t at, off_t until, Chunk &buf, Seen &seen);

// False when SRC, open as fd, no longer holds the chunks kept.
bool still_holds(int fd, const Seen &seen, Chunk &buf);

// How long the hole SRC starts with is, 0 if it starts with data: up to
// the first byte written, not to the file system's block.
off_t leading_hole(const Seen &seen);
