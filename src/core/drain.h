// The copy as it goes on after its first pass: what the writer appended
// meanwhile is fetched, the last of it under the writers' lock, and SRC is
// emptied right after a look that finds nothing new.
#pragma once

#include "copy.h"
#include "platform.h"
#include "walk.h"

#include <sys/stat.h>

// The copy in progress: its two ends, what it has seen of SRC, how far it
// got, and the pace it goes at.
struct Flow {
    Ends ends;
    Ways ways{};
    Seen seen{};
    Chunk buf{};
    off_t copied = 0;      // SRC's offset reached: everything before it is in DST
    off_t synced = 0;      // how much of that is on storage
    bool uncached = false; // reads go past a FUSE daemon's caches
    off_t moved = 0;       // bytes copied, and the time that took
    long long copy_ns = 0;
};

// SRC as the drain needs it.
struct Source {
    const Place *at = nullptr;
    int fd = -1;           // open for reading since the first look at its length
    int for_emptying = -1; // open for writing: the run lock, the writers' lock, the emptying
    int why_not = 0;       // errno of that open, when it failed
    int uncached = -1;     // reads past a FUSE daemon's caches, on FUSE only
    struct stat st {};     // as first looked at
    platform::CutMark marks[2]{};
};

// Copies SRC from where the flow is up to `until`, or to its end.
void copy_pass(Flow &flow, const Source &src, off_t until);

// DST on storage as far as it was copied.
void flush(Flow &flow);

// Marks SRC's first page and the one holding its byte at `last`, so that an
// emptying by someone else is seen whatever the file is regrown with.
void mark_source(Source &src, off_t last);

// From the end of the first pass and its flush to the emptying of SRC and
// its flush. Every failure ends the run, SRC kept whole.
void drain_and_empty(Flow &flow, Source &src);
