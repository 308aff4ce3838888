/* The floor for start-up cost: a C program that makes the same system calls
 * as copytrunc's move of an empty file, in the same order, and nothing else:
 * no messages, no checks of what the calls return beyond failure. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        return 1;
    }
    const int src = open(argv[1], O_RDONLY);
    struct stat st;
    if (src == -1 || fstat(src, &st) == -1) {
        return 1;
    }
    const int guard = open(argv[1], O_WRONLY | O_CLOEXEC);
    struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0x7fffffffffffffff,
                         .l_len = 1};
    if (guard == -1 || fcntl(guard, F_OFD_SETLK, &lock) == -1) {
        return 1;
    }
    const int dst = open(argv[2], O_WRONLY | O_CREAT, 0644);
    if (dst == -1 || fstat(dst, &st) == -1 || fstat(STDOUT_FILENO, &st) == -1 ||
        ftruncate(dst, 0) == -1 || fsync(dst) == -1) {
        return 1;
    }
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1 || fsync(dir) == -1 || close(dir) == -1) {
        return 1;
    }
    const int again = open(argv[1], O_RDWR);
    if (again == -1 || fstat(again, &st) == -1 || flock(again, LOCK_EX | LOCK_NB) == -1 ||
        fstat(again, &st) == -1 || ftruncate(again, 0) == -1 || flock(again, LOCK_UN) == -1 ||
        fsync(again) == -1) {
        return 1;
    }
    if (write(STDOUT_FILENO, "O_TRUNC succeeded\n", 18) != 18) {
        return 1;
    }
    close(dst);
    close(src);
    return close(again);
}
