// One move: the contents of SRC into DST, and SRC left in place with
// length 0, so that a program that keeps SRC open and appends to it goes on
// writing into the same, now empty, file. copytrunc is this and nothing
// else; copytrunc-rotate has it made for each log, in a child process.
#pragma once

// The two names a move is given, as given.
struct MovePaths {
    const char *src;
    const char *dst;
};

// Makes the move, and returns the status the process ends with: the last
// close's. Every failure ends the process from inside (fail.h), with SRC
// kept whole unless the status says otherwise.
int move_file(MovePaths paths);
