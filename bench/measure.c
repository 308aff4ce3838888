/* What one way of moving a file costs: runs COMMAND, then writes to RESULT
 * one line, "NANOSECONDS USER_US SYSTEM_US PEAK_BYTES": the wall time, the
 * CPU time of the command and of every child it waited for, and the most
 * space the file system had taken beyond what it held at the start. That
 * space is sampled every 2 ms while the command runs: a copy whose source is
 * emptied at the end holds its peak only for a moment, and nothing after the
 * command shows it. Exits with the command's status.
 *
 * SPACE is a directory on the file system, whose free space statvfs gives;
 * or, for btrfs, its /sys/fs/btrfs/UUID/allocation/data: btrfs's free space
 * changes only when a transaction commits, long after a copy's data has
 * claimed its room, so the room data holds, is about to get or has freed but
 * not yet given back is added up there instead.
 *
 * Usage: measure SPACE RESULT COMMAND [ARG...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *const btrfs_counters[] = {"bytes_used", "bytes_reserved", "bytes_pinned",
                                             "bytes_may_use"};

static int is_btrfs(const char *space) {
    static const char sysfs[] = "/sys/fs/btrfs/";
    return strncmp(space, sysfs, sizeof sysfs - 1) == 0;
}

static long long counter(const char *space, const char *name) {
    char path[4096];
    char text[32];
    snprintf(path, sizeof path, "%s/%s", space, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd == -1 ? -1 : read(fd, text, sizeof text - 1);
    if (n <= 0) {
        perror(path);
        _exit(125);
    }
    close(fd);
    text[n] = '\0';
    return atoll(text);
}

static long long taken_bytes(const char *space, int btrfs) {
    if (btrfs) {
        long long sum = 0;
        for (size_t i = 0; i < sizeof btrfs_counters / sizeof *btrfs_counters; ++i) {
            sum += counter(space, btrfs_counters[i]);
        }
        return sum;
    }
    struct statvfs st;
    if (statvfs(space, &st) == -1) {
        perror(space);
        _exit(125);
    }
    return (long long)(st.f_blocks - st.f_bfree) * (long long)st.f_frsize;
}

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long microseconds(struct timeval t) {
    return (long long)t.tv_sec * 1000000LL + t.tv_usec;
}

int main(int argc, char *argv[]) {
    if (argc < 4) {
        fprintf(stderr, "usage: measure SPACE RESULT COMMAND [ARG...]\n");
        return 125;
    }
    FILE *const result = fopen(argv[2], "w");
    if (result == NULL) {
        perror(argv[2]);
        return 125;
    }
    const int btrfs = is_btrfs(argv[1]);
    const long long before = taken_bytes(argv[1], btrfs);
    long long most = before;
    const long long start = now_ns();
    const pid_t child = fork();
    if (child == -1) {
        perror("fork");
        return 125;
    }
    if (child == 0) {
        fclose(result);
        execvp(argv[3], argv + 3);
        perror(argv[3]);
        _exit(127);
    }
    const struct timespec every = {0, 2000000};
    struct rusage usage;
    int status;
    for (;;) {
        const pid_t got = wait4(child, &status, WNOHANG, &usage);
        /* Sampled once more after the end: a short command may not last
         * for a single pause. */
        const long long now = taken_bytes(argv[1], btrfs);
        if (now > most) {
            most = now;
        }
        if (got == child) {
            break;
        }
        if (got == -1 && errno != EINTR) {
            perror("wait4");
            return 125;
        }
        nanosleep(&every, NULL);
    }
    const long long elapsed = now_ns() - start;
    fprintf(result, "%lld %lld %lld %lld\n", elapsed, microseconds(usage.ru_utime),
            microseconds(usage.ru_stime), most - before);
    if (fclose(result) == EOF) {
        perror(argv[2]);
        return 125;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
