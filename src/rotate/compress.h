// A rotated generation compressed in process: the moved copy of a log into
// one gzip, zstd or xz stream, and the check that reads that stream back and
// decodes it before anything older is given up for it.
//
// Memory is fixed: the buffers are this module's own (one call at a time),
// and only the codecs allocate. Nothing throws.
#pragma once

#include "codec.h"

#include <sys/types.h>

#include <cstdint>

namespace rotate {

// The levels a codec takes, and the one its own command uses when given none.
struct Levels {
    int least;
    int most;
    int usual;
};
Levels levels(Codec codec);

// Told how far a long compression or check has got: `done` of `total` bytes
// of input, at most about once a MiB and last with done == total, each value
// larger than the one before.
struct Progress {
    void (*report)(void *context, off_t done, off_t total) = nullptr;
    void *context = nullptr;
};

// What a compression read and wrote, for the check of what it wrote.
struct Sums {
    off_t in_len = 0;
    std::uint32_t in_crc = 0; // CRC-32 of the input, as a gzip trailer holds it
    off_t out_len = 0;
    std::uint32_t out_crc = 0; // CRC-32 of the stream as written: no byte of it may change
};

enum class Step { none, read, write, compress };

struct Compressed {
    Step failed = Step::none;
    int error = 0; // errno, or 0 with Step::read: the input got shorter than it was
    Sums sums{};
};

// Compresses the regular file in_fd, from offset 0 to the length it has now,
// into one stream written to out_fd, an empty file, from offset 0: a gzip
// member with no name and time 0, a zstd frame with its content size and
// checksum, or an xz stream with a CRC-64. Holes are not read: they go in as
// zeros. Moves in_fd's offset. A file size limit shows as EFBIG only where
// SIGXFSZ is ignored. The flush of out_fd is the caller's.
Compressed compress(int in_fd, int out_fd, Codec codec, int level, Progress progress = {});

// Reads the stream back from out_fd's offset 0 and decodes it whole, without
// the input: it must be exactly the bytes compress wrote, one stream and
// nothing after it, decoding without error to exactly the input's length and
// CRC-32. Progress counts the input's bytes decoded.
enum class Flaw {
    none,
    unreadable,     // a read failed: errno in `error`
    no_memory,      // the decoder could not allocate its state
    corrupt,        // the codec rejects it, or it is not in that format
    truncated,      // it ends inside the stream
    trailing_data,  // bytes follow the stream
    wrong_length,   // it decodes to more or fewer bytes than were read
    wrong_checksum, // it decodes to other bytes than were read
    changed,        // it decodes as it should, but is not the bytes written
};

struct Verified {
    Flaw flaw = Flaw::none;
    int error = 0;
};

Verified verify(int out_fd, Codec codec, const Sums &expected, Progress progress = {});

// For messages: what went wrong, as a phrase ("No space left on device",
// "the stream ends early").
const char *reason(const Compressed &result);
const char *reason(const Verified &result);
const char *step_name(Step step);

// How many of the file's bytes are data rather than holes, up to its length:
// what a compression reads from the disk. All of them where the file system
// cannot tell. -1 with errno if the file cannot be looked at. Moves fd's
// offset.
off_t data_bytes(int fd);

} // namespace rotate
