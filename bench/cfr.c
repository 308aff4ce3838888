/* The copy that leaves the work to the kernel: copy_file_range(2) over the
 * whole of SRC into DST (created, or emptied), in as few calls as the kernel
 * takes. Where the file system can share extents it clones them; elsewhere
 * the kernel copies, and reads holes as zeros. No sync: the caller's.
 *
 * Usage: cfr SRC DST
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: cfr SRC DST\n");
        return 2;
    }
    const int src = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (src == -1 || fstat(src, &st) == -1) {
        perror(argv[1]);
        return 1;
    }
    const int dst = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dst == -1) {
        perror(argv[2]);
        return 1;
    }
    for (off_t done = 0; done < st.st_size;) {
        const ssize_t n = copy_file_range(src, NULL, dst, NULL, (size_t)(st.st_size - done), 0);
        if (n == -1) {
            perror("copy_file_range");
            return 1;
        }
        if (n == 0) {
            break; /* SRC was shortened meanwhile */
        }
        done += n;
    }
    if (close(dst) == -1) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
