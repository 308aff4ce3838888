// The names of a log's generations, without touching the file system: the
// caller lists the generation directory and stats what it needs; these
// functions say which names are the log's generations, what the next one is
// called, and what a rotation renames, compresses and removes.
//
// Numbered generations are LOG.1 (the newest), LOG.2, ...; with dateext they
// are LOG plus the date text (-20240305 by default). extension EXT, for a log
// whose name ends in EXT, puts the mark before it (app.1.log, app-20240305.log).
// A compressed generation ends in the policy's compression extension, or in
// .gz, .zst or .xz: a generation compressed before the configuration changed
// codec is still one of the log's, aged and removed like the others.
#pragma once

#include "rotate/policy.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rotate {

struct Generation {
    std::string name;
    long index = 0;          // numbered: N in LOG.N; 0 for a dated one
    std::string stamp;       // dated: the date text; empty for a numbered one
    bool compressed = false; // ends in a compression extension
    // The caller's to fill in when maxage is set; a generation without one is
    // never aged out.
    std::optional<std::time_t> mtime;
};

// The directory the generations live in: olddir (relative to the log's own
// directory unless absolute), or the log's own directory.
std::string generation_dir(std::string_view log_path, const Policy &policy);

// Which of `names` (entries of the generation directory) are generations of
// the log whose file name is `log_name`, newest first. Names that merely look
// alike are not: app.log.10.gz.tmp, app.log.1.gz.bak, app.log.01, and the
// generations of another log whose name starts with this one's (app.log.old.1
// is not app.log's). Two forms of one generation (app.log.2 and app.log.2.gz,
// left by a compression that was cut short) are both listed, the uncompressed
// one first.
std::vector<Generation> find_generations(std::string_view log_name,
                                         const std::vector<std::string> &names,
                                         const Policy &policy);

struct Rename {
    std::string from;
    std::string to;
};

// Compress `from` into `to`, then remove `from`. `to` may exist already,
// left by a compression that was cut short: write the new one beside it and
// rename it over.
struct Compression {
    std::string from;
    std::string to;
    bool replaces = false;
};

// One rotation, in the order its steps must happen. All names are in the
// generation directory.
//
//   1. remove: generations that fall out, beyond the rotate count or older
//      than maxage (from their mtime; only when the policy sets maxage);
//   2. renames: numbered generations shift up by one, highest first, so that
//      no rename meets a name still taken;
//   3. the log is copied into copy_to (and then emptied);
//   4. compress: the new copy unless delaycompress holds it back, and every
//      kept generation still uncompressed where the policy wants it
//      compressed (with delaycompress, the one that was newest).
//
// With rotate 0 nothing is kept: every generation is removed, and the copy
// too once the postrotate script has seen it (keep is false).
//
// With dateext, when a generation with the new date text exists already
// (two rotations within one date text's span), `error` says so and nothing
// else is set: the log is not rotated, as logrotate skips it, and keeps its
// lines until the next run.
struct Plan {
    std::string error;
    std::vector<std::string> remove;
    std::vector<Rename> renames;
    std::string copy_to;
    std::vector<Compression> compress;
    bool keep = true;
};

// `existing` is what find_generations returned (with mtimes when maxage is
// set); `now` dates the new generation (dateyesterday and datehourago move it
// back a day or an hour) and ages the old ones.
Plan plan_rotation(std::string_view log_name, const std::vector<Generation> &existing,
                   const Policy &policy, std::time_t now);

// The date text of a generation made at `when`, local time, without
// dateyesterday or datehourago (plan_rotation applies those).
std::string date_stamp(std::string_view format, std::time_t when);

// Whether a dateformat can name generations: only %Y %m %d %H %M %S %V and
// %s (logrotate's set), no '/', at least one of them, and in an order that
// sorts the names by time, which is how the oldest are found (logrotate's
// rule: %Y, then %m or %V, then %d, %H, %M, %S, each only after the one
// before it; %s anywhere, as it sorts by itself, but not right before a
// digit or another field, which its digits would run into). Returns "" or
// why not.
std::string check_date_format(std::string_view format);

} // namespace rotate
