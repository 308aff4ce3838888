// copytrunc SRC DST: move the contents of SRC into DST and leave SRC in place
// with length 0, so that a program that keeps SRC open and appends to it goes
// on writing into the same, now empty, file.

#include "core/fail.h"
#include "core/move.h"
#include "core/process.h"

int main(int argc, const char *const argv[]) {
    prepare_process();
    if (argc != 3) {
        wrong_use();
    }
    return move_file({.src = argv[1], .dst = argv[2]});
}
