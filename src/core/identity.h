// What a file is, and whether two names are one file.
#pragma once

#include "walk.h"

#include <sys/stat.h>

bool same_identity(const struct stat &a, const struct stat &b);

// Standard output's own file, pipe or socket, where our messages would end
// up inside the moved data. A device such as /dev/null is only where both
// happen to go.
bool is_stdout(const struct stat &st);

// Whether SRC (open as src) and DST (open as dst, which the caller may
// write) are one file seen through two mounts: an overlay and one of its
// layers, a FUSE mirror and the original. Their device and inode numbers
// need not tell: DST's times are set to a mark no writer makes, and SRC is
// looked at to see whether it shows them. DST's times are put back.
// `src_uncached` reads SRC past its FUSE daemon's caches, or is -1.
bool one_file(int src, const struct stat &src_st, int src_uncached, int dst,
              const struct stat &dst_st);

// The same, for a DST found at a place and not yet opened: it is opened
// only for reading, which copies nothing up and creates nothing.
bool one_file(int src, const struct stat &src_st, int src_uncached, const Place &dst_at,
              const struct stat &dst_st);
