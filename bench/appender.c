/* A log writer for the rotation test: appends LINES numbered lines of fixed
 * width (15 digits and a line end), one write each, at RATE lines a second.
 * Usage: appender FILE LINES RATE */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: appender FILE LINES RATE\n");
        return 2;
    }
    const long lines = atol(argv[2]);
    if (lines < 0 || lines > 999999999999999L) {
        fprintf(stderr, "appender: LINES must fit in 15 digits\n");
        return 2;
    }
    const double rate = atof(argv[3]);
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd == -1) {
        perror(argv[1]);
        return 1;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < lines; ++i) {
        char line[32];
        snprintf(line, sizeof line, "%015ld\n", i);
        if (write(fd, line, 16) != 16) {
            perror("write");
            return 1;
        }
        /* Pace in batches: sleeping per line would cost more than writing. */
        if (i % 100 == 99) {
            const double due = (double)(i + 1) / rate;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double ahead = due - ((double)(now.tv_sec - start.tv_sec) +
                                        (double)(now.tv_nsec - start.tv_nsec) / 1e9);
            if (ahead > 0) {
                const struct timespec pause = {(time_t)ahead,
                                               (long)((ahead - (double)(time_t)ahead) * 1e9)};
                nanosleep(&pause, NULL);
            }
        }
    }
    return close(fd) == 0 ? 0 : 1;
}
