#pragma once
// A descriptor owned by one place: closed when the owner goes.
#include <unistd.h>
#include <utility>

class os_unique_fd {
public:
    constexpr os_unique_fd() = default;
    constexpr explicit os_unique_fd(int fd) : fd_(fd) {}
    os_unique_fd(const os_unique_fd &) = delete;
    os_unique_fd &operator=(const os_unique_fd &) = delete;
    os_unique_fd(os_unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    os_unique_fd &operator=(os_unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~os_unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor away without closing it.
    int release() { return std::exchange(fd_, -1); }

    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
