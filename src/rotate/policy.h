// How one log is rotated: everything a stanza of the configuration says
// about it, after the global directives before it and its own overrides.
// The parser fills it in (config.h); the schedule (schedule.h) and the
// generation names (generations.h) read it.
#pragma once

#include "rotate/codec.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rotate {

// What makes a log due. logrotate's size and the time intervals exclude each
// other: whichever the configuration names last wins. minsize and maxsize
// are separate and refine a time interval.
enum class Criterion { hourly, daily, weekly, monthly, yearly, size };

// A script between prerotate (or postrotate, firstaction, lastaction,
// preremove) and endscript, its lines kept byte for byte. `line` is the line
// of its first text line in `file`, so that a shell's error about "line 3"
// can be traced back; 0 when the stanza has no such script.
struct Script {
    std::string text;
    std::string file;
    int line = 0;
};

// `su USER GROUP`, resolved when the configuration is read (names first,
// then numbers, as logrotate does): an unknown user is an error of the
// file, not of a run hours later.
struct RunAs {
    std::string user;
    std::string group;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The built-in defaults are those of a Debian system's /etc/logrotate.conf
// together with logrotate's own, so that a snippet copied from
// /etc/logrotate.d means here what it meant there:
//
//   weekly (on Sundays), rotate 4, ifempty, nomissingok, nocompress,
//   nodelaycompress, nodateext (dateformat -%Y%m%d, or -%Y%m%d%H when
//   hourly), noolddir, nosharedscripts, no su (the caller's own rights),
//   no size limits, no maxage.
//
// When compression is turned on, it is gzip with the extension .gz at gzip's
// own level (6). Note the difference from `copytrunc-rotate LOG` on the
// command line, which keeps 7 gzip generations (LOG.1.gz the newest): that
// is the command line's fixed choice; a configuration that wants the same
// says `daily`, `rotate 7` and `compress`.
struct Policy {
    int rotate = 4; // generations kept; -1 keeps every one (maxage still prunes)
    Criterion criterion = Criterion::weekly;
    int weekday = 0;        // weekly: 0 Sunday .. 6 Saturday; 7 every 7 days
    std::uint64_t size = 0; // bytes, for Criterion::size
    std::optional<std::uint64_t> minsize;
    std::optional<std::uint64_t> maxsize;
    std::optional<int> maxage; // days
    bool missingok = false;
    bool ifempty = true;
    bool compress = false;
    bool delaycompress = false;
    Codec codec = Codec::gzip;
    std::optional<std::string> compressext; // unset: the codec's own
    // compressoptions as written (-9, --fast, --best); `level` is what it
    // means for the stanza's codec, known once the stanza is complete.
    std::string compressoptions;
    std::optional<int> level; // unset: the codec's own default
    bool dateext = false;
    std::optional<std::string> dateformat; // unset: see above
    bool dateyesterday = false;
    bool datehourago = false;
    std::string olddir;    // empty: the log's own directory
    std::string extension; // kept last before the compression's extension
    std::optional<RunAs> su;
    bool sharedscripts = false;
    bool ignoreduplicates = false;
    bool allowhardlink = false; // the caller refuses a log with other links unless set
    Script firstaction;
    Script prerotate;
    Script postrotate;
    Script lastaction;
    Script preremove;
};

// The extension a compressed generation gets: compressext if set, else the
// codec's own (.gz, .zst, .xz).
std::string compressed_extension(const Policy &policy);

// The level to compress at: the configured one, else the codec's default
// (gzip 6, zstd 3, xz 6).
int compression_level(const Policy &policy);

// The date format in use with dateext.
std::string date_format(const Policy &policy);

// What this program knows of each codec: the name of its command, the
// extension of its files, and its levels (those of its own command line;
// zstd's without --ultra) with the one it uses when given none.
struct CodecInfo {
    const char *name;
    const char *extension;
    int lowest;
    int highest;
    int usual;
};

const CodecInfo &codec_info(Codec codec);

} // namespace rotate
