// Locks: the run lock that keeps overlapping runs apart, and the writers'
// flock(2) that the last pass is made under.
#pragma once

#include "walk.h"

enum class Claim { ours, taken, keeps_nobody_out };

// Takes the run lock on SRC, found at `at` and open as src. The lock needs
// a descriptor open for writing, which stays open, and so the lock held,
// until the process ends. A source this run may not write is one it cannot
// empty either, so it needs no lock.
Claim claim(const Place &at, int src);

// A writer that takes flock(LOCK_EX) around each write then loses nothing
// at the emptying. One that never lets go must not stall the rotation:
// after a short wait the run goes on without the lock.
void hold_off_writers(int fd);
