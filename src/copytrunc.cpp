// copytrunc SRC DST: move the contents of SRC into DST and leave SRC in place
// with length 0, so that a program that keeps SRC open and appends to it goes
// on writing into the same, now empty, file.
//
// The source is destroyed, so every step that could leave the data anywhere
// but in DST ends the run before SRC is emptied.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The chunk is fixed at 1 KiB: one read and one write per KiB, nothing more.
constexpr std::size_t chunk_size = 1024;

// A new destination inherits the source's read/write/execute bits, never its
// set-user-ID, set-group-ID or sticky bits.
constexpr mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;

} // namespace

int main(int argc, char *argv[]) {
    // A reader of standard output that has gone away must not kill the run
    // at the final flush, after the source has been emptied: a status of 141
    // would invite a retry that empties the archive.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        std::exit(1);
    }

    // With 0, 1 or 2 closed, SRC or DST would get that number and a message
    // would be written into it. Nothing has been touched yet if this fails.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1) {
            std::exit(1);
        }
    }

    if (argc != 3) {
        std::printf("tzyk nedostatycho parametri");
        std::exit(1);
    }
    const char *const src_path = argv[1];
    const char *const dst_path = argv[2];

    const int src = open(src_path, O_RDONLY);
    if (src == -1) {
        std::printf("ne moje da se otvori");
        std::exit(1);
    }
    struct stat src_st {};
    if (fstat(src, &src_st) == -1) {
        std::printf("ne moje da se otvori");
        std::exit(1);
    }

    // No O_TRUNC yet: DST may be SRC under another name, and that has to be
    // known before anything is emptied.
    const int dst = open(dst_path, O_WRONLY | O_CREAT, src_st.st_mode & permission_bits);
    if (dst == -1) {
        std::perror("Hym ->");
        std::printf("ne moje da se syzdade");
        std::exit(1);
    }
    struct stat dst_st {};
    if (fstat(dst, &dst_st) == -1) {
        std::perror("Hym ->");
        std::printf("ne moje da se syzdade");
        std::exit(1);
    }

    // When DST is where standard output goes (copytrunc log /dev/stdout | gzip),
    // our messages would end up inside the moved data.
    std::FILE *out = stdout;
    struct stat out_st {};
    if (fstat(STDOUT_FILENO, &out_st) == 0 && out_st.st_dev == dst_st.st_dev &&
        out_st.st_ino == dst_st.st_ino) {
        out = stderr;
    }

    if (src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
        std::fputs("Hym ->: source and destination are the same file\n", stderr);
        std::fprintf(out, "ne moje da se syzdade");
        std::exit(1);
    }
    // Pipes and devices reject ftruncate and have nothing to empty.
    if (S_ISREG(dst_st.st_mode) && ftruncate(dst, 0) == -1) {
        std::perror("Hym ->");
        std::fprintf(out, "ne moje da se syzdade");
        std::exit(1);
    }
    // Pipes and character devices have nothing to flush, and /dev/null
    // rejects fsync.
    const bool dst_syncs = S_ISREG(dst_st.st_mode) || S_ISBLK(dst_st.st_mode);

    std::array<char, chunk_size> buf;
    off_t copied = 0;
    off_t synced = 0;
    int reopened = -1;

    // Two passes over one copy loop: the first moves what SRC holds, the second
    // whatever its writer appended while we synced DST and reopened SRC.
    for (;;) {
        for (;;) {
            const ssize_t got = read(src, buf.data(), buf.size());
            if (got == 0) {
                break;
            }
            if (got == -1) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("Unable to read");
                std::exit(1);
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t put =
                    write(dst, buf.data() + done, static_cast<std::size_t>(got - done));
                if (put == -1 && errno == EINTR) {
                    continue;
                }
                if (put <= 0) {
                    // A write that moves nothing would spin forever; report
                    // it as the full device it most likely is.
                    if (put == 0) {
                        errno = ENOSPC;
                    }
                    std::perror("Unable to write");
                    std::fprintf(out, "greshka pri pisnaeto");
                    std::exit(1);
                }
                done += put;
            }
            copied += got;
        }

        if (reopened != -1) {
            // Nothing may stand between the read that found no more data and
            // this call: whatever the writer appends in between is lost.
            if (ftruncate(reopened, 0) == -1) {
                std::perror("Unable to open with O_TRUNC");
                std::exit(1);
            }
            break;
        }

        // The copy must be on storage before its only other copy is destroyed.
        if (dst_syncs && fsync(dst) == -1) {
            std::perror("Unable to sync");
            std::exit(1);
        }
        synced = copied;

        // No O_CREAT: a source that has vanished is not brought back. No
        // O_TRUNC: what gets emptied must first be shown to be what we copied.
        reopened = open(src_path, O_RDWR);
        if (reopened == -1) {
            std::perror("Unable to open with O_TRUNC");
            std::exit(1);
        }
        struct stat now {};
        if (fstat(reopened, &now) == -1) {
            std::perror("Unable to open with O_TRUNC");
            std::exit(1);
        }
        if (now.st_dev != src_st.st_dev || now.st_ino != src_st.st_ino ||
            (S_ISREG(src_st.st_mode) && now.st_size < copied)) {
            std::fputs("Unable to open with O_TRUNC: source changed during the copy\n", stderr);
            std::exit(1);
        }
        // A pipe or device has no length to give back and no tail to fetch;
        // reading a FIFO that we now hold open for writing would never end.
        if (!S_ISREG(src_st.st_mode)) {
            break;
        }
    }

    if (copied != synced && dst_syncs && fsync(dst) == -1) {
        std::perror("Unable to sync");
        std::exit(1);
    }

    std::fprintf(out, "O_TRUNC succeeded\n");
    // The move is complete: nothing these closes report can undo it, so only
    // the last one sets the status.
    close(dst);
    close(src);
    return close(reopened);
}
