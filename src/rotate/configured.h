// The rotations a configuration names, in logrotate's syntax: every log its
// stanzas name (globs expanded at each run) that is due, each rotated as
// rotation.h does, with the stanza's policy.
#pragma once

#include "rotate/report.h"

#include <string>
#include <vector>

namespace rotate {

struct Configured {
    std::vector<std::string> configs; // files or directories; none: the system's own
    std::string state;                // the state file; empty: the system's own
    bool force = false;               // rotate whatever the schedule says
    bool dry_run = false;
};

// Returns the process's status: 0 when every log was rotated or had nothing
// due, 1 when any failed, each failure told on its own line, 75 when another
// configured run with the same state file is under way.
int rotate_configured(const Configured &run, const Reporter &reporter);

} // namespace rotate
