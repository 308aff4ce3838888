// The move of a log into its first generation, made by the same code as
// `copytrunc SRC DST`, in a child process: what the move leaves where is
// learnt from the child's status, never from its messages, which are kept
// only to be told.
#pragma once

#include <string>

namespace rotate {

enum class Moved {
    done,        // the data is in DST, on storage, and SRC is empty
    src_whole,   // SRC holds all it held: DST holds nothing worth keeping
    src_changed, // someone else changed SRC: DST may hold the only copy
    src_emptied, // SRC is empty, DST holds the data, not all known to be on storage
    another_run, // a copytrunc holds SRC: nothing was done
};

struct MoveResult {
    Moved moved = Moved::src_changed;
    std::string said; // the move's messages, joined into one line
    int status = 0;   // the child's status, 128 + the signal that ended it
    bool started = false; // false: no move was made, `said` tells why
};

MoveResult run_move(const std::string &src, const std::string &dst);

} // namespace rotate
