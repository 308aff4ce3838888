/* The floor for start-up cost: a C program that makes the same open and
 * close calls as an empty move and nothing else. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        return 1;
    }
    const int src = open(argv[1], O_RDONLY);
    if (src == -1) {
        return 1;
    }
    const int dst = open(argv[2], O_WRONLY | O_CREAT, 0644);
    if (dst == -1) {
        return 1;
    }
    const int again = open(argv[1], O_RDWR);
    if (again == -1) {
        return 1;
    }
    close(dst);
    close(src);
    return close(again);
}
