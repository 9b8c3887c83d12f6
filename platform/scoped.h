/*
 * Each owner holds one resource and gives it back in its destructor, unless release() has handed
 * it to the caller and left the failure value behind. The constructors do not report a failed
 * system call, so valid() has to be checked before get() is used. Only unique_fd can be moved.
 */
#pragma once
// Small owners for descriptors, mappings and attached segments, so every early return releases them.
// Header-only, libc only.

#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        // release() empties o before reset() looks at fd_, so a self-move keeps the descriptor: 5
        // becomes -1, nothing is closed, and 5 is stored again.
        reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class mapping {
public:
    mapping(int fd, size_t len, int prot, int flags)
        : len_(len), addr_(::mmap(nullptr, len, prot, flags, fd, 0))
    {}
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    ~mapping()
    {
        if (valid()) ::munmap(addr_, len_);
    }
    bool valid() const { return addr_ != MAP_FAILED; }
    size_t size() const { return len_; }
    void *get() const { return addr_; }
    // size() still gives the length afterwards, which the new owner needs for munmap.
    void *release() { return std::exchange(addr_, MAP_FAILED); }

private:
    size_t len_;
    void *addr_;
};

class attached_shm {
public:
    explicit attached_shm(int shmid) : addr_(::shmat(shmid, nullptr, 0)) {}
    attached_shm(const attached_shm &) = delete;
    attached_shm &operator=(const attached_shm &) = delete;
    ~attached_shm()
    {
        if (valid()) ::shmdt(addr_);
    }
    bool valid() const { return addr_ != reinterpret_cast<void *>(-1); }
    void *get() const { return addr_; }
    void *release() { return std::exchange(addr_, reinterpret_cast<void *>(-1)); }

private:
    void *addr_;
};

// Copies src into dst, cut to fit and always terminated. Returns the bytes kept.
inline size_t text_copy(char *dst, size_t cap, const char *src)
{
    // With cap 0 there is no room for the terminator, and cap - 1 would wrap to a huge limit.
    if (cap == 0) return 0;
    // With cap 4 and "abcdef", n is 3 and dst gets "abc".
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}
