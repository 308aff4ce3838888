/* A log writer to rotate under: appends LINES numbered lines of fixed width
 * (15 digits, then letters up to WIDTH - 1 bytes, and a line end; WIDTH is 16
 * unless given), one write(2) each, at RATE lines a second, on a descriptor
 * opened with O_APPEND.
 *
 * Usage: live_writer FILE LINES RATE MODE [WIDTH [PACING]]
 *   append  no locking: what most programs do
 *   flock   flock(LOCK_EX) before each write and LOCK_UN after it, so that a
 *           rotation that takes the lock can lose nothing
 *   hold    flock(LOCK_EX) once, for good: writes its lines, prints "holding"
 *           on standard output, then keeps the lock until it is killed (or
 *           for a minute, so that a forgotten one goes away)
 * PACING:
 *   batch   (the default) catches up with RATE every 100 lines, sleeping
 *           between batches: cheap, but the file grows in bursts
 *   even    each line at its own moment, 1/RATE s after the one before: a
 *           busy log that never pauses for as long as a flush takes
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static int lock(int fd, int how) {
    int r;
    do {
        r = flock(fd, how);
    } while (r == -1 && errno == EINTR);
    if (r == -1) {
        perror("flock");
    }
    return r;
}

static double since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static void pause_for(double seconds) {
    struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

/* A sleep overshoots by tens of microseconds, more than the gap between two
 * lines at 200 000 a second: the last stretch before a line is spun, and a
 * line that is late goes at once rather than pushing the ones after it. */
static void wait_until(const struct timespec *start, double moment) {
    const double ahead = moment - since(start);
    if (ahead > 2e-3) {
        pause_for(ahead - 1e-3);
    }
    while (since(start) < moment) {
    }
}

#define USAGE "usage: live_writer FILE LINES RATE append|flock|hold [WIDTH [batch|even]]\n"

/* Wider lines, for a writer as fast in bytes as a busy daemon, stay one
 * write(2) each. */
enum { max_width = 4096 };

int main(int argc, char *argv[]) {
    if (argc < 5 || argc > 7) {
        fprintf(stderr, USAGE);
        return 2;
    }
    const long lines = atol(argv[2]);
    const double rate = atof(argv[3]);
    const char *const mode = argv[4];
    const int per_write = strcmp(mode, "flock") == 0;
    const int hold = strcmp(mode, "hold") == 0;
    const long width = argc >= 6 ? atol(argv[5]) : 16;
    const char *const pacing = argc == 7 ? argv[6] : "batch";
    const int even = strcmp(pacing, "even") == 0;
    if (lines < 0 || lines > 999999999999999L || !(rate > 0) ||
        !(per_write || hold || strcmp(mode, "append") == 0) || width < 16 || width > max_width ||
        !(even || strcmp(pacing, "batch") == 0)) {
        fprintf(stderr, USAGE);
        return 2;
    }
    static char line[max_width];
    for (long j = 15; j < width - 1; ++j) {
        line[j] = (char)('a' + j % 26);
    }
    line[width - 1] = '\n';
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd == -1) {
        perror(argv[1]);
        return 1;
    }
    if (hold && lock(fd, LOCK_EX) == -1) {
        return 1;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < lines; ++i) {
        char number[32];
        snprintf(number, sizeof number, "%015ld", i);
        memcpy(line, number, 15);
        if (even) {
            wait_until(&start, (double)i / rate);
        }
        if (per_write && lock(fd, LOCK_EX) == -1) {
            return 1;
        }
        /* A short write would be a garbled line: report it, do not finish it. */
        if (write(fd, line, (size_t)width) != (ssize_t)width) {
            perror("write");
            return 1;
        }
        if (per_write && lock(fd, LOCK_UN) == -1) {
            return 1;
        }
        /* Pace in batches: sleeping per line would cost more than writing. */
        if (!even && i % 100 == 99) {
            const double ahead = (double)(i + 1) / rate - since(&start);
            if (ahead > 0) {
                pause_for(ahead);
            }
        }
    }
    if (hold) {
        printf("holding\n");
        fflush(stdout);
        pause_for(60);
    }
    return close(fd) == 0 ? 0 : 1;
}
