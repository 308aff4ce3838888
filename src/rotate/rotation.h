// One log's rotation: the log moved into its newest generation by the same
// move as copytrunc's, that generation compressed, checked and flushed, and
// only then the older ones shifted and the oldest dropped, so that a failed
// step never costs a generation; the next run finishes what a failed one
// left.
#pragma once

#include "rotate/codec.h"
#include "rotate/policy.h"
#include "rotate/report.h"

#include <ctime>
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

Outcome rotate_log(const std::string &path, const Settings &s, const Reporter &r);

// The same for a log a configuration names, with its stanza's policy: its
// generations named, counted, aged and compressed as the policy says (see
// generations.h), in the order above. The move's copy goes to
// LOG.copytrunc-new in the generations' directory first, whatever the
// generation's name, so that a stopped run's copy is found again, and no
// generation is replaced before the new one is complete. The policy's
// preremove runs here, before anything moves; the other hooks are the
// caller's.
Outcome rotate_with_policy(const std::string &path, const Policy &p, std::time_t now,
                           bool dry_run, const Reporter &r);

} // namespace rotate
