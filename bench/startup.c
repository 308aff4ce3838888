/* The floor for start-up cost: a C program that makes the same system calls
 * as copytrunc's move of an empty file as root, in the same order, and
 * nothing else: no messages, no checks of what the calls return beyond
 * failure. Paths are walked as root's walk goes through plain directories;
 * links are not followed. The success line goes through stdio, as the
 * tool's does, so the buffer it allocates costs both alike. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

enum { lookup = O_RDONLY | O_CLOEXEC | O_PATH | O_DIRECTORY };

/* Returns the held descriptor of the last name's directory, and that name
 * in name, one directory opened, looked at and left at a time; the file
 * system of each directory looked in for another is asked what it is. */
static int walk(const char *path, char name[NAME_MAX + 1]) {
    char cwd[PATH_MAX];
    struct stat st;
    struct statfs fs;
    int dir;
    if (path[0] == '/') {
        dir = open("/", lookup);
    } else {
        if (getcwd(cwd, sizeof cwd) == NULL) {
            return -1;
        }
        dir = open(".", lookup);
    }
    if (dir == -1 || fstat(dir, &st) == -1) {
        return -1;
    }
    for (;;) {
        path += strspn(path, "/");
        const size_t len = strcspn(path, "/");
        if (len > NAME_MAX) {
            return -1;
        }
        memcpy(name, path, len);
        name[len] = '\0';
        path += len;
        if (path[strspn(path, "/")] == '\0') {
            return dir;
        }
        if (strcmp(name, ".") == 0) {
            continue;
        }
        if (fstatfs(dir, &fs) == -1) {
            return -1;
        }
        const int next = openat(dir, name, lookup | O_NOFOLLOW);
        if (next == -1 || fstat(next, &st) == -1) {
            return -1;
        }
        close(dir);
        dir = next;
    }
}

static int fresh_stat(int fd, struct statx *x) {
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                 STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO |
                     STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME,
                 x);
}

/* Root's run lock, named by the source's device and inode in a directory
 * of root's own. */
static int run_lock(const struct statx *x) {
    char name[64];
    struct stat st;
    const int run = open("/run", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
    if (run == -1) {
        return -1;
    }
    (void)mkdirat(run, "copytrunc", 0700);
    const int dir = openat(run, "copytrunc", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
    if (dir == -1 || fstat(dir, &st) == -1) {
        return -1;
    }
    snprintf(name, sizeof name, "%llx.%llx.lock",
             (unsigned long long)makedev(x->stx_dev_major, x->stx_dev_minor),
             (unsigned long long)x->stx_ino);
    const int lock =
        openat(dir, name, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock == -1 || fstat(lock, &st) == -1 || flock(lock, LOCK_EX | LOCK_NB) == -1) {
        return -1;
    }
    close(dir);
    close(run);
    return lock;
}

int main(int argc, char *argv[]) {
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        return 1;
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1) {
            return 1;
        }
    }
    if (argc != 3 || geteuid() != 0) {
        return 1;
    }
    struct stat st;
    struct statfs fs;

    char dst_name[NAME_MAX + 1];
    const int dst_dir = walk(argv[2], dst_name);
    if (dst_dir == -1) {
        return 1;
    }
    /* DST's entry, expected not to be there. */
    (void)fstatat(dst_dir, dst_name, &st, AT_SYMLINK_NOFOLLOW);

    char src_name[NAME_MAX + 1];
    const int src_dir = walk(argv[1], src_name);
    if (src_dir == -1 || fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
        return 1;
    }
    const int src = openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW);
    struct statx x;
    if (src == -1 || fresh_stat(src, &x) == -1 || fstatfs(src, &fs) == -1) {
        return 1;
    }

    const int guard = openat(src_dir, src_name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (guard == -1 || fstat(guard, &st) == -1) {
        return 1;
    }
    const int lock = run_lock(&x);
    struct flock range = {.l_type = F_WRLCK, .l_whence = SEEK_SET,
                          .l_start = 0x7fffffffffffffff, .l_len = 1};
    if (lock == -1 || fcntl(guard, F_OFD_SETLK, &range) == -1) {
        return 1;
    }
    /* The probe that the lock keeps another open out: it is meant to fail. */
    range.l_type = F_RDLCK;
    (void)fcntl(src, F_OFD_SETLK, &range);

    const int dst = openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                           x.stx_mode & 0777);
    if (dst == -1 || fstat(dst, &st) == -1 || ftruncate(dst, 0) == -1 || fsync(dst) == -1) {
        return 1;
    }
    const int dir = openat(dst_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1 || fsync(dir) == -1 || close(dir) == -1) {
        return 1;
    }

    /* The last look before emptying: the name, the length, the writers'
     * lock, the name again, data past the end, the length again. */
    if (fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) == -1 || fresh_stat(src, &x) == -1 ||
        flock(guard, LOCK_EX | LOCK_NB) == -1 ||
        fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
        return 1;
    }
    (void)lseek(src, 0, SEEK_DATA);
    if (fresh_stat(src, &x) == -1 || ftruncate(guard, 0) == -1 || flock(guard, LOCK_UN) == -1 ||
        fsync(guard) == -1) {
        return 1;
    }
    if (fputs("O_TRUNC succeeded\n", stdout) == EOF || fflush(stdout) == EOF) {
        return 1;
    }
    close(dst);
    close(src);
    close(guard);
    return close(lock);
}
