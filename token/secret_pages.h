// Part of the token scheme's interface to the project's C++ code (not
// installed: the installed interface is C). Memory for secrets that must
// reach neither swap nor a core dump: pages of their own, locked in memory
// where the lock limit allows, left out of core dumps, and wiped and unmapped
// when their owner ends. A lock refused by the limit is no failure: the
// secrets are then kept all the same, as swappable as any other memory, and
// nothing is said. The library keeps a loaded signing key in such pages, and
// qtu its keys, records and secret arguments.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/mman.h>
#include <type_traits>

// size zeroed bytes in pages of their own, left out of core dumps, the pages
// that hold their first locked bytes locked; nullptr when no memory can be
// had. Release them with secret_pages_unmap.
inline void *secret_pages_map(size_t size, size_t locked) {
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    // Neither call changes what the memory holds: a kernel without
    // MADV_DONTDUMP or a refused lock leaves ordinary memory.
    (void)madvise(memory, size, MADV_DONTDUMP);
    if (locked > 0)
        (void)mlock(memory, locked < size ? locked : size);
    return memory;
}

// Wipes and unmaps what secret_pages_map gave for size; nothing for nullptr.
inline void secret_pages_unmap(void *memory, size_t size) {
    if (memory == nullptr)
        return;
    explicit_bzero(memory, size);
    munmap(memory, size); // unlocks them too
}

struct secret_pages {
    void *memory = nullptr;
    size_t size = 0;

    secret_pages() = default;
    secret_pages(const secret_pages &) = delete;
    secret_pages &operator=(const secret_pages &) = delete;
    ~secret_pages();
};

inline void secret_pages_release(secret_pages *pages) {
    secret_pages_unmap(pages->memory, pages->size);
    pages->memory = nullptr;
    pages->size = 0;
}

inline secret_pages::~secret_pages() {
    secret_pages_release(this);
}

// Zeroed room for count objects of type T in locked pages of their own, held
// by pages until it ends; nullptr when no memory can be had.
template <class T> T *secret_pages_take(secret_pages *pages, size_t count = 1) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    secret_pages_release(pages);
    const size_t size = count * sizeof(T);
    void *memory = secret_pages_map(size, size);
    if (memory == nullptr)
        return nullptr;
    pages->memory = memory;
    pages->size = size;
    return static_cast<T *>(memory);
}

// Overwrites 16 KiB of the stack below the caller's frame, where the calls it
// made (reading a target file, decoding a key) may have left copies of a
// secret in their frames, some of them outside our code.
[[gnu::noinline]] inline void secret_stack_scrub() {
    unsigned char area[16384];
    explicit_bzero(area, sizeof area);
}
