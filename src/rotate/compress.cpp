#include "compress.h"

#include <sys/stat.h>
#include <unistd.h>

// zlib's input pointers are const with this, as the bytes they point at are.
#define ZLIB_CONST
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

// Logs pass 4 GiB; a 32-bit build must not wrap at their length.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

namespace rotate {

namespace {

// zstd's block: its streaming calls work best fed and drained that much at
// a time, and the others gain nothing from more.
constexpr std::size_t buffer_size = std::size_t{128} << 10;
using Buffer = std::array<unsigned char, buffer_size>;

Buffer in_buf;
Buffer out_buf;
// Holes go into the codecs from here: zeros for any length, never written.
const Buffer zeros{};

constexpr off_t progress_every = off_t{1} << 20;

std::uint32_t crc_of(std::uint32_t crc, const unsigned char *bytes, std::size_t len) {
    return static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(len)));
}

// ---------------------------------------------------------------------------
// Progress

struct Meter {
    Progress progress;
    off_t total;
    off_t due = progress_every;
    off_t told = -1;
};

void advance(Meter &meter, off_t done) {
    if (meter.progress.report != nullptr && done >= meter.due && done < meter.total) {
        meter.progress.report(meter.progress.context, done, meter.total);
        meter.told = done;
        meter.due = done + progress_every;
    }
}

void conclude(Meter &meter) {
    if (meter.progress.report != nullptr && meter.told != meter.total) {
        meter.progress.report(meter.progress.context, meter.total, meter.total);
    }
}

// ---------------------------------------------------------------------------
// Holes

// The next stretch of data at or after `at`, [data, hole), both at most
// `end`: data == end when only a hole is left. Where the file system cannot
// tell, all of it is data. False, with errno, when the file cannot be asked.
bool next_extent(int fd, off_t at, off_t end, off_t &data, off_t &hole) {
    data = at;
    hole = end;
    const off_t found = lseek(fd, at, SEEK_DATA);
    if (found == -1) {
        if (errno == ENXIO) {
            // A hole up to the end, or the file got shorter: the caller's
            // look at its length afterwards tells which.
            data = end;
            return true;
        }
        return errno == EINVAL || errno == EOPNOTSUPP;
    }
    data = std::min(found, end);
    if (data == end) {
        return true;
    }
    const off_t next = lseek(fd, data, SEEK_HOLE);
    if (next == -1) {
        // Shortened since: reading will end early and say so.
        return errno == ENXIO;
    }
    hole = next > data ? std::min(next, end) : end;
    return true;
}

// ---------------------------------------------------------------------------
// Compression

struct Job {
    Codec codec;
    int level;
    int in_fd;
    int out_fd;
    off_t len;
    Meter meter;
    off_t done = 0;
    std::uint32_t in_crc = 0; // kept here where the codec keeps none of the input
    std::uint32_t zeros_crc = 0;
    std::size_t pending = 0; // bytes of out_buf not yet written
    off_t written = 0;
    std::uint32_t out_crc = 0;
    bool hole_mode = false;
    Step failed = Step::none;
    int error = 0;
    z_stream z{};
    ZSTD_CCtx *zstd = nullptr;
    lzma_stream xz{};
    lzma_options_lzma data_options{};
    lzma_options_lzma hole_options{};
};

bool fail(Job &job, Step step, int error) {
    job.failed = step;
    job.error = error;
    return false;
}

// Short writes are finished. A write that moves nothing would spin forever:
// it counts as the full device it most likely is.
bool write_out(Job &job) {
    for (std::size_t done = 0; done < job.pending;) {
        const ssize_t n =
            pwrite(job.out_fd, out_buf.data() + done, job.pending - done, job.written);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(job, Step::write, n == 0 ? ENOSPC : errno);
        }
        const auto moved = static_cast<std::size_t>(n);
        job.out_crc = crc_of(job.out_crc, out_buf.data() + done, moved);
        done += moved;
        job.written += n;
    }
    job.pending = 0;
    return true;
}

// The codecs write into what is free of out_buf; it goes out when full, so
// that a run of zeros is not a run of tiny writes.
unsigned char *room(const Job &job) {
    return out_buf.data() + job.pending;
}

std::size_t room_len(const Job &job) {
    return buffer_size - job.pending;
}

bool filled(Job &job, std::size_t left) {
    job.pending = buffer_size - left;
    return job.pending < buffer_size || write_out(job);
}

// gzip: deflate with zlib's 32 KiB window, the 16 asking for a gzip header
// (no name, time 0) and trailer around it. zlib's default memory level.
constexpr int gzip_window_bits = 15 + 16;
constexpr int gzip_memory_level = 8;

bool gzip_failed(Job &job, int r) {
    return fail(job, Step::compress, r == Z_MEM_ERROR ? ENOMEM : EIO);
}

bool gzip_start(Job &job) {
    const int r = deflateInit2(&job.z, job.level, Z_DEFLATED, gzip_window_bits, gzip_memory_level,
                               Z_DEFAULT_STRATEGY);
    return r == Z_OK || gzip_failed(job, r);
}

// Until deflate has taken all it was given, and with Z_FINISH ended the
// member.
bool gzip_run(Job &job, int flush) {
    for (;;) {
        job.z.next_out = room(job);
        job.z.avail_out = static_cast<uInt>(room_len(job));
        const int r = deflate(&job.z, flush);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
            return gzip_failed(job, r);
        }
        const bool full = job.z.avail_out == 0;
        if (!filled(job, job.z.avail_out)) {
            return false;
        }
        if (flush == Z_FINISH ? r == Z_STREAM_END : !full) {
            return true;
        }
    }
}

// Run-length matching is deflate's cheapest way through zeros: the same
// output as its usual search in less than half the time.
bool gzip_mode(Job &job, bool hole) {
    // With the block so far finished, the change takes at the first try.
    if (!gzip_run(job, Z_BLOCK)) {
        return false;
    }
    for (;;) {
        job.z.next_out = room(job);
        job.z.avail_out = static_cast<uInt>(room_len(job));
        const int r = deflateParams(&job.z, job.level, hole ? Z_RLE : Z_DEFAULT_STRATEGY);
        const bool full = job.z.avail_out == 0;
        if (!filled(job, job.z.avail_out)) {
            return false;
        }
        if (r == Z_OK) {
            return true;
        }
        if (r != Z_BUF_ERROR || !full) {
            return gzip_failed(job, r);
        }
    }
}

bool zstd_error(std::size_t r) {
    return ZSTD_isError(r) != 0;
}

bool zstd_failed(Job &job, std::size_t r) {
    return fail(job, Step::compress,
                ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? ENOMEM : EIO);
}

bool zstd_start(Job &job) {
    job.zstd = ZSTD_createCCtx();
    if (job.zstd == nullptr) {
        return fail(job, Step::compress, ENOMEM);
    }
    std::size_t r = ZSTD_CCtx_setParameter(job.zstd, ZSTD_c_compressionLevel, job.level);
    if (!zstd_error(r)) {
        r = ZSTD_CCtx_setParameter(job.zstd, ZSTD_c_checksumFlag, 1);
    }
    if (!zstd_error(r)) {
        r = ZSTD_CCtx_setParameter(job.zstd, ZSTD_c_contentSizeFlag, 1);
    }
    // The length goes in the frame header, and fits zstd's window to it.
    if (!zstd_error(r)) {
        r = ZSTD_CCtx_setPledgedSrcSize(job.zstd, static_cast<unsigned long long>(job.len));
    }
    return !zstd_error(r) || zstd_failed(job, r);
}

bool zstd_run(Job &job, const unsigned char *bytes, std::size_t len, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{bytes, len, 0};
    for (;;) {
        ZSTD_outBuffer out{room(job), room_len(job), 0};
        const std::size_t r = ZSTD_compressStream2(job.zstd, &out, &in, mode);
        if (zstd_error(r)) {
            return zstd_failed(job, r);
        }
        if (!filled(job, out.size - out.pos)) {
            return false;
        }
        if (mode == ZSTD_e_end ? r == 0 : in.pos == in.size) {
            return true;
        }
    }
}

bool xz_failed(Job &job, lzma_ret r) {
    return fail(job, Step::compress, r == LZMA_MEM_ERROR ? ENOMEM : EIO);
}

// Long holes get a block of their own, made with xz's level 0 and the least
// dictionary: a third of the time that level 6's binary trees take.
bool xz_start(Job &job) {
    if (lzma_lzma_preset(&job.data_options, static_cast<std::uint32_t>(job.level)) != 0 ||
        lzma_lzma_preset(&job.hole_options, 0) != 0) {
        return fail(job, Step::compress, EINVAL);
    }
    // A dictionary larger than the input holds nothing more, and costs the
    // encoder and every decoder its memory.
    if (job.len < job.data_options.dict_size) {
        job.data_options.dict_size =
            std::max(static_cast<std::uint32_t>(job.len), LZMA_DICT_SIZE_MIN);
    }
    job.hole_options.dict_size = LZMA_DICT_SIZE_MIN;
    const std::array<lzma_filter, 2> filters{
        {{LZMA_FILTER_LZMA2, &job.data_options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    const lzma_ret r = lzma_stream_encoder(&job.xz, filters.data(), LZMA_CHECK_CRC64);
    return r == LZMA_OK || xz_failed(job, r);
}

bool xz_run(Job &job, const unsigned char *bytes, std::size_t len, lzma_action action) {
    job.xz.next_in = bytes;
    job.xz.avail_in = len;
    for (;;) {
        job.xz.next_out = room(job);
        job.xz.avail_out = room_len(job);
        const lzma_ret r = lzma_code(&job.xz, action);
        if (r != LZMA_OK && r != LZMA_STREAM_END) {
            return xz_failed(job, r);
        }
        if (!filled(job, job.xz.avail_out)) {
            return false;
        }
        if (action == LZMA_RUN ? job.xz.avail_in == 0 : r == LZMA_STREAM_END) {
            return true;
        }
    }
}

bool xz_mode(Job &job, bool hole) {
    if (!xz_run(job, nullptr, 0, LZMA_FULL_FLUSH)) {
        return false;
    }
    const std::array<lzma_filter, 2> filters{
        {{LZMA_FILTER_LZMA2, hole ? &job.hole_options : &job.data_options},
         {LZMA_VLI_UNKNOWN, nullptr}}};
    const lzma_ret r = lzma_filters_update(&job.xz, filters.data());
    return r == LZMA_OK || xz_failed(job, r);
}

// The shortest hole worth a change of the codec's ways: each change ends a
// block, and xz's loses the dictionary and builds its match finder anew.
constexpr off_t gzip_long_hole = off_t{1} << 20;
constexpr off_t xz_long_hole = off_t{16} << 20;

off_t long_hole(Codec codec) {
    switch (codec) {
    case Codec::gzip:
        return gzip_long_hole;
    case Codec::xz:
        return xz_long_hole;
    case Codec::zstd:
        break; // its match finder is as fast on zeros as anything could be
    }
    return std::numeric_limits<off_t>::max();
}

bool start(Job &job) {
    switch (job.codec) {
    case Codec::gzip:
        return gzip_start(job);
    case Codec::zstd:
        return zstd_start(job);
    case Codec::xz:
        return xz_start(job);
    }
    return fail(job, Step::compress, EINVAL);
}

bool feed(Job &job, const unsigned char *bytes, std::size_t len) {
    switch (job.codec) {
    case Codec::gzip:
        job.z.next_in = bytes;
        job.z.avail_in = static_cast<uInt>(len);
        return gzip_run(job, Z_NO_FLUSH);
    case Codec::zstd:
        return zstd_run(job, bytes, len, ZSTD_e_continue);
    case Codec::xz:
        return xz_run(job, bytes, len, LZMA_RUN);
    }
    return false;
}

bool switch_mode(Job &job, bool hole) {
    job.hole_mode = hole;
    switch (job.codec) {
    case Codec::gzip:
        return gzip_mode(job, hole);
    case Codec::xz:
        return xz_mode(job, hole);
    case Codec::zstd:
        break;
    }
    return true;
}

bool finish(Job &job) {
    bool ended = false;
    switch (job.codec) {
    case Codec::gzip:
        job.z.avail_in = 0;
        ended = gzip_run(job, Z_FINISH);
        job.in_crc = static_cast<std::uint32_t>(job.z.adler);
        break;
    case Codec::zstd:
        ended = zstd_run(job, nullptr, 0, ZSTD_e_end);
        break;
    case Codec::xz:
        ended = xz_run(job, nullptr, 0, LZMA_FINISH);
        break;
    }
    return ended && write_out(job);
}

void end(Job &job) {
    switch (job.codec) {
    case Codec::gzip:
        deflateEnd(&job.z);
        break;
    case Codec::zstd:
        ZSTD_freeCCtx(job.zstd);
        break;
    case Codec::xz:
        lzma_end(&job.xz);
        break;
    }
}

bool take(Job &job, const unsigned char *bytes, std::size_t len) {
    if (!feed(job, bytes, len)) {
        return false;
    }
    // deflate keeps the CRC-32 of its input itself, for the gzip trailer.
    // The CRC-32 of a buffer of zeros is known: combining it in costs a few
    // multiplications instead of a pass over the buffer.
    if (job.codec == Codec::zstd || job.codec == Codec::xz) {
        const bool zero_buffer = bytes == zeros.data() && len == buffer_size;
        job.in_crc = zero_buffer ? static_cast<std::uint32_t>(crc32_combine(
                                       job.in_crc, job.zeros_crc, static_cast<z_off_t>(len)))
                                 : crc_of(job.in_crc, bytes, len);
    }
    job.done += static_cast<off_t>(len);
    advance(job.meter, job.done);
    return true;
}

bool take_zeros(Job &job, off_t len) {
    if (len >= long_hole(job.codec) && !job.hole_mode && !switch_mode(job, true)) {
        return false;
    }
    while (len > 0) {
        const auto part = static_cast<std::size_t>(std::min<off_t>(len, buffer_size));
        if (!take(job, zeros.data(), part)) {
            return false;
        }
        len -= static_cast<off_t>(part);
    }
    return true;
}

bool take_data(Job &job, std::size_t len) {
    return (!job.hole_mode || switch_mode(job, false)) && take(job, in_buf.data(), len);
}

bool read_all(Job &job) {
    for (off_t at = 0; at < job.len;) {
        off_t data = 0;
        off_t hole = 0;
        if (!next_extent(job.in_fd, at, job.len, data, hole)) {
            return fail(job, Step::read, errno);
        }
        if (!take_zeros(job, data - at)) {
            return false;
        }
        for (at = data; at < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, buffer_size));
            const ssize_t n = pread(job.in_fd, in_buf.data(), want, at);
            if (n == -1 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return fail(job, Step::read, n == 0 ? 0 : errno);
            }
            if (!take_data(job, static_cast<std::size_t>(n))) {
                return false;
            }
            at += n;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Verification

struct Check {
    Codec codec;
    int fd;
    Sums expected;
    Meter meter;
    off_t read = 0;
    std::uint32_t read_crc = 0;
    off_t decoded = 0;
    std::uint32_t decoded_crc = 0; // kept here where the decoder keeps none
    bool ended = false;
    Flaw flaw = Flaw::none;
    int error = 0;
    z_stream z{};
    ZSTD_DCtx *zstd = nullptr;
    lzma_stream xz{};
};

bool flawed(Check &check, Flaw flaw, int error = 0) {
    check.flaw = flaw;
    check.error = error;
    return false;
}

// The decoder's output is counted, summed and dropped. Once it exceeds the
// input it is wrong, and a damaged length field could make it endless.
bool count(Check &check, std::size_t len) {
    check.decoded += static_cast<off_t>(len);
    if (check.decoded > check.expected.in_len) {
        return flawed(check, Flaw::wrong_length);
    }
    if (check.codec != Codec::gzip) {
        check.decoded_crc = crc_of(check.decoded_crc, out_buf.data(), len);
    }
    advance(check.meter, check.decoded);
    return true;
}

bool decoder_start(Check &check) {
    switch (check.codec) {
    case Codec::gzip:
        // The window bits of the compression, which accept gzip alone.
        if (const int r = inflateInit2(&check.z, gzip_window_bits); r != Z_OK) {
            return flawed(check, Flaw::no_memory, r == Z_MEM_ERROR ? ENOMEM : EIO);
        }
        return true;
    case Codec::zstd:
        check.zstd = ZSTD_createDCtx();
        return check.zstd != nullptr || flawed(check, Flaw::no_memory, ENOMEM);
    case Codec::xz:
        // Our own stream needs no memory limit; one stream only, no
        // concatenation: what follows it is not part of it.
        if (const lzma_ret r =
                lzma_stream_decoder(&check.xz, std::numeric_limits<std::uint64_t>::max(), 0);
            r != LZMA_OK) {
            return flawed(check, Flaw::no_memory, r == LZMA_MEM_ERROR ? ENOMEM : EIO);
        }
        return true;
    }
    return flawed(check, Flaw::corrupt);
}

// Each decodes the `len` bytes at the start of in_buf and leaves in `left`
// how many of them follow the stream's end.
bool gzip_decode(Check &check, std::size_t len, std::size_t &left) {
    check.z.next_in = in_buf.data();
    check.z.avail_in = static_cast<uInt>(len);
    do {
        check.z.next_out = out_buf.data();
        check.z.avail_out = buffer_size;
        const int r = inflate(&check.z, Z_NO_FLUSH);
        if (!count(check, buffer_size - check.z.avail_out)) {
            return false;
        }
        if (r == Z_STREAM_END) {
            check.ended = true;
            break;
        }
        if (r == Z_MEM_ERROR) {
            return flawed(check, Flaw::no_memory, ENOMEM);
        }
        if (r != Z_OK && r != Z_BUF_ERROR) {
            return flawed(check, Flaw::corrupt);
        }
    } while (check.z.avail_in > 0 || check.z.avail_out == 0);
    left = check.z.avail_in;
    return true;
}

bool zstd_decode(Check &check, std::size_t len, std::size_t &left) {
    ZSTD_inBuffer in{in_buf.data(), len, 0};
    ZSTD_outBuffer out{};
    do {
        out = {out_buf.data(), buffer_size, 0};
        const std::size_t r = ZSTD_decompressStream(check.zstd, &out, &in);
        if (zstd_error(r)) {
            return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation
                       ? flawed(check, Flaw::no_memory, ENOMEM)
                       : flawed(check, Flaw::corrupt);
        }
        if (!count(check, out.pos)) {
            return false;
        }
        if (r == 0) { // the frame is decoded and all of it given back
            check.ended = true;
            break;
        }
    } while (in.pos < in.size || out.pos == out.size);
    left = in.size - in.pos;
    return true;
}

bool xz_decode(Check &check, std::size_t len, std::size_t &left) {
    check.xz.next_in = in_buf.data();
    check.xz.avail_in = len;
    do {
        check.xz.next_out = out_buf.data();
        check.xz.avail_out = buffer_size;
        const lzma_ret r = lzma_code(&check.xz, LZMA_RUN);
        if (!count(check, buffer_size - check.xz.avail_out)) {
            return false;
        }
        if (r == LZMA_STREAM_END) {
            check.ended = true;
            break;
        }
        if (r == LZMA_MEM_ERROR) {
            return flawed(check, Flaw::no_memory, ENOMEM);
        }
        if (r != LZMA_OK) {
            return flawed(check, Flaw::corrupt);
        }
    } while (check.xz.avail_in > 0 || check.xz.avail_out == 0);
    left = check.xz.avail_in;
    return true;
}

bool decode(Check &check, std::size_t len, std::size_t &left) {
    switch (check.codec) {
    case Codec::gzip:
        return gzip_decode(check, len, left);
    case Codec::zstd:
        return zstd_decode(check, len, left);
    case Codec::xz:
        return xz_decode(check, len, left);
    }
    return flawed(check, Flaw::corrupt);
}

void decoder_end(Check &check) {
    switch (check.codec) {
    case Codec::gzip:
        inflateEnd(&check.z);
        break;
    case Codec::zstd:
        ZSTD_freeDCtx(check.zstd);
        break;
    case Codec::xz:
        lzma_end(&check.xz);
        break;
    }
}

bool read_back(Check &check, std::size_t &got) {
    for (;;) {
        const ssize_t n = pread(check.fd, in_buf.data(), buffer_size, check.read);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1) {
            return flawed(check, Flaw::unreadable, errno);
        }
        got = static_cast<std::size_t>(n);
        check.read += n;
        check.read_crc = crc_of(check.read_crc, in_buf.data(), got);
        return true;
    }
}

bool decode_all(Check &check) {
    for (;;) {
        std::size_t got = 0;
        if (!read_back(check, got)) {
            return false;
        }
        if (got == 0) {
            return check.ended || flawed(check, Flaw::truncated);
        }
        if (check.ended) {
            return flawed(check, Flaw::trailing_data);
        }
        std::size_t left = 0;
        if (!decode(check, got, left)) {
            return false;
        }
        if (left > 0) {
            return flawed(check, Flaw::trailing_data);
        }
    }
}

} // namespace

Levels levels(Codec codec) {
    // What each codec's own command takes; zstd wants --ultra for 20 to 22.
    constexpr Levels gzip_levels{.least = 1, .most = 9, .usual = 6};
    constexpr Levels zstd_levels{.least = 1, .most = 19, .usual = 3};
    constexpr Levels xz_levels{.least = 0, .most = 9, .usual = 6};
    switch (codec) {
    case Codec::gzip:
        return gzip_levels;
    case Codec::zstd:
        return zstd_levels;
    case Codec::xz:
        return xz_levels;
    }
    return {.least = 0, .most = -1, .usual = 0};
}

Compressed compress(int in_fd, int out_fd, Codec codec, int level, Progress progress) {
    Compressed result;
    struct stat st {};
    if (fstat(in_fd, &st) == -1) {
        result.failed = Step::read;
        result.error = errno;
        return result;
    }
    Job job{.codec = codec,
            .level = level,
            .in_fd = in_fd,
            .out_fd = out_fd,
            .len = st.st_size,
            .meter = {.progress = progress, .total = st.st_size},
            .zeros_crc = crc_of(0, zeros.data(), zeros.size())};
    const Levels range = levels(codec);
    if (!S_ISREG(st.st_mode)) {
        fail(job, Step::read, EINVAL);
    } else if (level < range.least || level > range.most) {
        fail(job, Step::compress, EINVAL);
    } else {
        if (start(job) && read_all(job)) {
            finish(job);
        }
        end(job);
    }
    // Holes past a shortening read as zeros: only the length tells.
    if (job.failed == Step::none) {
        if (fstat(in_fd, &st) == -1) {
            fail(job, Step::read, errno);
        } else if (st.st_size < job.len) {
            fail(job, Step::read, 0);
        } else {
            conclude(job.meter);
        }
    }
    result.failed = job.failed;
    result.error = job.error;
    result.sums = {
        .in_len = job.len, .in_crc = job.in_crc, .out_len = job.written, .out_crc = job.out_crc};
    return result;
}

Verified verify(int out_fd, Codec codec, const Sums &expected, Progress progress) {
    Check check{.codec = codec,
                .fd = out_fd,
                .expected = expected,
                .meter = {.progress = progress, .total = expected.in_len}};
    if (decoder_start(check)) {
        if (decode_all(check)) {
            const std::uint32_t crc = codec == Codec::gzip
                                          ? static_cast<std::uint32_t>(check.z.adler)
                                          : check.decoded_crc;
            if (check.decoded != expected.in_len) {
                flawed(check, Flaw::wrong_length);
            } else if (crc != expected.in_crc) {
                flawed(check, Flaw::wrong_checksum);
            } else if (check.read != expected.out_len || check.read_crc != expected.out_crc) {
                // Header fields no decoder checks (gzip's time, zstd's
                // window), or a stream that is one but not ours.
                flawed(check, Flaw::changed);
            } else {
                conclude(check.meter);
            }
        }
        decoder_end(check);
    }
    return {.flaw = check.flaw, .error = check.error};
}

const char *step_name(Step step) {
    switch (step) {
    case Step::none:
        break;
    case Step::read:
        return "read";
    case Step::write:
        return "write";
    case Step::compress:
        return "compress";
    }
    return "";
}

const char *reason(const Compressed &result) {
    if (result.failed == Step::none) {
        return "";
    }
    if (result.failed == Step::read && result.error == 0) {
        return "the file got shorter while it was read";
    }
    return std::strerror(result.error);
}

const char *reason(const Verified &result) {
    if (result.error != 0) {
        return std::strerror(result.error);
    }
    switch (result.flaw) {
    case Flaw::none:
    case Flaw::unreadable: // these two come with their errno
    case Flaw::no_memory:
        break;
    case Flaw::corrupt:
        return "the stream is damaged, or not in this format";
    case Flaw::truncated:
        return "the stream ends early";
    case Flaw::trailing_data:
        return "bytes follow the stream";
    case Flaw::wrong_length:
        return "it decodes to another length than was read";
    case Flaw::wrong_checksum:
        return "it decodes to other bytes than were read";
    case Flaw::changed:
        return "its bytes are not the ones written";
    }
    return "";
}

off_t data_bytes(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == -1) {
        return -1;
    }
    off_t total = 0;
    for (off_t at = 0; at < st.st_size;) {
        off_t data = 0;
        off_t hole = 0;
        if (!next_extent(fd, at, st.st_size, data, hole)) {
            return -1;
        }
        total += hole - data;
        at = hole;
    }
    return total;
}

} // namespace rotate
