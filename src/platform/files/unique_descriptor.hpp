// The one owner of a file descriptor: closes it when it goes.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace quillora {

/// Owns one descriptor (negative: none) and closes it on destruction. Threads: one at a time.
class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int fd = -1) noexcept : fd_(fd) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    /// Closes the descriptor now, if any, ignoring close(2)'s result.
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    /// Closes now and reports close(2)'s error (0 on success), which on some file systems is the first
    /// word of a failed write.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

}  // namespace quillora
