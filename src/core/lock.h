// Locks: the run lock that keeps overlapping runs apart, and the writers'
// flock(2) that the last passes are made under.
#pragma once

#include "fd.h"

#include <sys/stat.h>

enum class Claim { ours, taken, keeps_nobody_out, held_by_reader };

// A lock in a directory that root makes and only root writes
// (/run/copytrunc, or /var/run/copytrunc), under `name`, held in `held`:
// no other user can hold it or make the name something else. `none` where
// there is no such directory (or this is not root).
enum class RootLock { ours, taken, none };
RootLock lock_as_root(const char *name, Fd &held);

// Takes the run lock on SRC (described by st, open for writing as
// `for_emptying` and for reading as `src`). The lock lives as long as the
// descriptors, which stay open until the process ends. A run as root also
// takes a lock of its own in a directory only root can write, held in
// `root_lock`: no other user can hold it, so a reader's lock on SRC does not
// stop it.
Claim claim(int for_emptying, const struct stat &st, int src, bool as_root, Fd &root_lock);

// A writer that takes flock(LOCK_EX) around each write then loses nothing
// at the emptying. One that never lets go must not stall the rotation:
// after a short wait the run goes on without the lock. True when the lock
// was taken.
bool hold_off_writers(int fd);
