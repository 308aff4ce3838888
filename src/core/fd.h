// A descriptor that closes itself. The run's failures exit from deep inside
// steps, and its successes report errno from calls made just before a
// close: the close must neither leak nor clobber that errno.
#pragma once

#include <unistd.h>

#include <cerrno>

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~Fd() {
        reset();
    }

    int get() const {
        return fd_;
    }
    bool valid() const {
        return fd_ != -1;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) {
        if (fd_ != -1) {
            const int saved = errno;
            (void)::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // The one close whose result matters: the last, which sets the status.
    int close() {
        return ::close(release());
    }

  private:
    int fd_ = -1;
};
