// What a file is, and whether two names are one file.
#pragma once

#include "walk.h"

#include <sys/stat.h>

bool same_identity(const struct stat &a, const struct stat &b);

// Standard output's own file or pipe, where our messages would end up
// inside the moved data. A device such as /dev/null is only where both
// happen to go.
bool is_stdout(const struct stat &st);

// Whether DST, as the path given names it now, is standard output's file:
// known before the first message is printed.
bool names_stdout(const char *path);

// Whether SRC (open as src) and DST (open as dst, which the caller may
// write) are one file seen through two mounts: an overlay and one of its
// layers, a FUSE mirror and the original. Their device and inode numbers
// need not tell: DST's times are set to a mark no writer makes, and SRC is
// looked at to see whether it shows them. DST's times are put back.
bool one_file(int src, const struct stat &src_st, int dst, const struct stat &dst_st);

// The same, for a DST found at a place and not yet opened: it is opened
// only for reading, which copies nothing up and creates nothing.
bool one_file(int src, const struct stat &src_st, const Place &dst_at, const struct stat &dst_st);
