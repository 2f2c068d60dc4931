// Buffers that sit flush against an inaccessible page, so that a read or
// write one byte past the end (or before the start) faults at once instead
// of landing in a neighbour's memory. Shared by the fuzz targets and the
// guard-page tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define UNTILT_GUARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNTILT_GUARD_ASAN 1
#endif
#endif
#ifdef UNTILT_GUARD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace untilt::fuzz {

enum class guard_side {
    after,   // the last byte is followed by the guard page
    before,  // the first byte follows the guard page
};

class guarded_buffer {
public:
    explicit guarded_buffer(size_t size, guard_side side = guard_side::after) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (size + page - 1) / page * page;
        mapped_ = body + page;
        void* p =
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(p);
        if (side == guard_side::after) {
            protect(base_ + body, page);
            data_ = base_ + body - size;
            slack_ = base_;
        } else {
            protect(base_, page);
            data_ = size ? base_ + page : base_;  // nothing to hold: point at the guard
            slack_ = data_ + size;
        }
        slack_size_ = body - size;
        // The rest of the page is still mapped; the address sanitizer, when
        // present, makes it count as out of bounds too, in whole 8-byte
        // granules: the bytes just before an unaligned start stay readable,
        // which is what guard_side::before is for.
#ifdef UNTILT_GUARD_ASAN
        if (slack_size_) __asan_poison_memory_region(slack_, slack_size_);
#endif
    }

    ~guarded_buffer() {
#ifdef UNTILT_GUARD_ASAN
        // Shadow state outlives the mapping; a later mapping here must start clean.
        if (slack_size_) __asan_unpoison_memory_region(slack_, slack_size_);
#endif
        munmap(base_, mapped_);
    }

    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    static void protect(uint8_t* at, size_t bytes) {
        if (mprotect(at, bytes, PROT_NONE) != 0) std::abort();
    }

    size_t size_;
    size_t mapped_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    uint8_t* slack_ = nullptr;
    size_t slack_size_ = 0;
};

}  // namespace untilt::fuzz
