// The copy: SRC into DST in 1 KiB chunks, one read and one write each,
// holes skipped where the file system reports them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdio>

// The chunk is fixed at 1 KiB: one read and one write per KiB, nothing more.
constexpr std::size_t chunk_size = 1024;
using Chunk = std::array<char, chunk_size>;

// The two ends of the copy and what each allows.
struct Ends {
    int src;
    bool src_regular; // only then are holes asked for: devices answer lseek oddly
    int dst;
    bool dst_ours;    // a regular file this run emptied: holes are left by seeking
    bool dst_appends; // standard output's file, appending: holes are left by lengthening it
    bool dst_syncs;   // a regular file or block device: fsync applies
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
off_t copy(const Ends &ends, off_t at, off_t until, Chunk &buf, Seen &seen);

// False when SRC, open as fd, no longer holds the chunks kept.
bool still_holds(int fd, const Seen &seen, Chunk &buf);

// How long the hole SRC starts with is, 0 if it starts with data: up to
// the first byte written, not to the file system's block.
off_t leading_hole(const Seen &seen);
