#include "copy.h"

#include "fail.h"
#include "platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr off_t chunk_len = chunk_size;

// How much DST may gather before its writeback is started, so that the
// final fsync finds little left to do.
constexpr off_t writeback_every = off_t{8} << 20;

// xfs reserves space past the end of a file that grows; a later write or
// lengthening past that space would keep it, inside what should be a hole.
void punch(const Ends &ends, off_t from, off_t len) {
    if (platform::punch_hole(ends.dst, from, len) == -1) {
        write_failed();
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

// DST's share of a hole in SRC: a seek, a lengthening, or zeros where it can
// do neither. Returns DST's offset after a seek that no write has followed
// yet, or -1.
off_t skip(const Ends &ends, off_t gap) {
    if (ends.dst_ours) {
        const off_t end = lseek(ends.dst, gap, SEEK_CUR);
        if (end == -1) {
            write_failed();
        }
        punch(ends, end - gap, gap);
        return end;
    }
    if (ends.dst_appends) {
        // The next write lands at the end, wherever the offset is.
        struct stat st {};
        if (fstat(ends.dst, &st) == -1 || ftruncate(ends.dst, st.st_size + gap) == -1) {
            write_failed();
        }
        count_put(gap);
        punch(ends, st.st_size, gap);
        return -1;
    }
    // Its own buffer: the copy's still holds the last chunk read.
    const Chunk zeros{};
    for (off_t left = gap; left > 0; left -= chunk_len) {
        put(ends, zeros.data(), static_cast<std::size_t>(std::min(left, chunk_len)));
    }
    return -1;
}

void keep(Kept &kept, off_t at, const Chunk &buf, std::size_t len) {
    kept.at = at;
    kept.len = len;
    kept.zeros = std::all_of(buf.data(), buf.data() + len, [](char c) { return c == 0; });
    std::copy_n(buf.data(), len, kept.bytes.data());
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

} // namespace

// On a regular file each stretch of data is read after seeking to it; where
// the file system cannot report holes, and on a pipe, reading goes on from
// where the last call stopped.
off_t copy(const Ends &ends, off_t at, off_t until, Chunk &buf, Seen &seen) {
    off_t dst_hole_end = -1; // DST's offset after a seek that no write has followed
    off_t unsynced = 0;
    off_t last_at = -1;
    std::size_t last_len = 0;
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
            dst_hole_end = skip(ends, gap);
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
                read_failed();
            }
            const auto len = static_cast<std::size_t>(got);
            if (seen.first.len == 0 || seen.first.zeros) {
                keep(seen.first, at, buf, len);
            }
            put(ends, buf.data(), len);
            last_at = at;
            last_len = len;
            at += got;
            dst_hole_end = -1;
            if (ends.dst_syncs && (unsynced += got) >= writeback_every) {
                unsynced = 0;
                platform::start_writeback(ends.dst);
            }
        }
    }
    // A seek past the end does not lengthen DST; a hole at SRC's end must.
    if (dst_hole_end != -1 && ftruncate(ends.dst, dst_hole_end) == -1) {
        write_failed();
    }
    // The buffer still holds the last chunk read: keeping it costs no call.
    if (last_len > 0) {
        keep(seen.last, last_at, buf, last_len);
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
