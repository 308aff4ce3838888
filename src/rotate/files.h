// What a rotation does to files, always from a directory it holds open:
// looking at a name, opening one of its own copies, compressing one file
// into another and checking it, giving a generation the log's looks,
// flushing the directory. Never by a name looked up again through a path.
#pragma once

#include "core/fd.h"
#include "rotate/codec.h"
#include "rotate/report.h"

#include <sys/stat.h>

#include <string>

struct Refusal;

namespace rotate {

// A directory a rotation holds: the log's own, or the one its generations
// go to (olddir), with its path as walked, for messages.
struct Folder {
    Fd fd;
    std::string shown;
    bool shared = false;  // others than root and the run's user may add entries to it
    bool exposed = false; // and may replace any entry in it, root's own too
};

// A name in a folder, for messages.
std::string shown(const Folder &folder, const std::string &name);

bool exists(const Folder &folder, const std::string &name, struct stat *st = nullptr);

// Only a regular file of `self` with one name can be a copy a move made as
// `self`; anything else may be any file someone renamed there.
bool own_file(const struct stat &st, uid_t self);

// What an entry is, for a refusal of it: "a symbolic link", "owned by uid 7".
std::string what_it_is(const struct stat &st);

// Opens one of self's own copies for reading, without waiting on a FIFO.
Fd open_own(const Folder &folder, const std::string &name, uid_t self, std::string &why);

bool sync_folder(const Folder &folder, std::string &why);

// A refusal's own line, as copytrunc prints it, without the prefix.
std::string refusal_text(const Refusal &why);

// The path a child reaches a name in the folder by: through the descriptor
// the rotation holds (/proc/self/fd) where there is /proc, so that nothing
// renamed since can steer it; else `fallback`.
std::string held_path(const Folder &folder, const std::string &name, const std::string &fallback);

// How a new generation looks: the log's permission bits (none the copy
// itself lacks: a leftover may be any of the user's files, renamed there),
// its owner where the run is root, its group where the run is in it, and the
// copy's times.
bool take_looks(int fd, const struct stat &log, const struct stat &copy, std::string &why);

// Whether a copy is kept sparse and uncompressed rather than compressed:
// most of it holes, and at least 64 MiB of them, which compress no faster
// than the zeros they stand for.
bool keep_sparse(int fd, const struct stat &st);

// Compresses the copy open as `from` into `tmp`, a new file in `folder`
// (one a killed run left there is replaced): checked by reading it back,
// given the looks, and flushed, so that it can be renamed into place; the
// rename, the directory's flush and the copy's removal are the caller's, once
// it has shifted what is older. Sets the compressed length. On failure `tmp`
// is gone.
bool compress_ready(const Folder &folder, int from, const std::string &tmp, Codec codec, int level,
                    const struct stat &log, const Reporter &r, const std::string &log_path,
                    off_t &stored, std::string &why);

// Whether `gz` in the folder already holds exactly what the open file holds:
// a run that stopped right before removing the copy it compressed.
bool already_compressed(const Folder &folder, const std::string &gz, int plain);

} // namespace rotate
