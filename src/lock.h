// Locks: the run lock that keeps overlapping runs apart, and the writers'
// flock(2) that the last passes are made under.
#pragma once

enum class Claim { ours, taken, keeps_nobody_out };

// Takes the run lock on SRC, open for writing as `for_emptying` and for
// reading as `src`. The lock lives as long as that descriptor, which stays
// open until the process ends.
Claim claim(int for_emptying, int src);

// A writer that takes flock(LOCK_EX) around each write then loses nothing
// at the emptying. One that never lets go must not stall the rotation:
// after a short wait the run goes on without the lock. True when the lock
// was taken.
bool hold_off_writers(int fd);
