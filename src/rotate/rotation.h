// One log's rotation: the log moved into its newest generation by the same
// move as copytrunc's, that generation compressed, checked and flushed, and
// only then the older ones shifted and the oldest dropped, so that a failed
// step never costs a generation; the next run finishes what a failed one
// left.
#pragma once

#include "rotate/codec.h"
#include "rotate/report.h"

#include <string>

namespace rotate {

// How a log is rotated: on the command line, KEEP gzip generations,
// LOG.1.gz the newest.
struct Settings {
    int keep = 7;
    bool rotate_empty = false; // an empty log gets a generation too
    bool dry_run = false;      // say what would be done, touch nothing
    Codec codec = Codec::gzip;
    int level = 6;
};

enum class Outcome {
    rotated,    // a generation made (or a leftover one settled)
    left_alone, // nothing to do: an empty log
    failed,     // a step failed, or a refusal
    held,       // another rotation of the log holds its lock: nothing done
};

Outcome rotate_log(const std::string &log, const Settings &settings, const Reporter &reporter);

} // namespace rotate
