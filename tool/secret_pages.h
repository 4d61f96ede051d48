// Memory for secrets that must reach neither swap nor a core dump: pages of
// their own, locked in memory where the lock limit allows, left out of core
// dumps, and wiped and unmapped when their owner ends. A lock refused by the
// limit is no failure: the command works and says nothing, its secrets then
// as swappable as any other memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/mman.h>
#include <type_traits>

struct secret_pages {
    void *memory = nullptr;
    size_t size = 0;

    secret_pages() = default;
    secret_pages(const secret_pages &) = delete;
    secret_pages &operator=(const secret_pages &) = delete;
    ~secret_pages();
};

inline void secret_pages_release(secret_pages *pages) {
    if (pages->memory == nullptr)
        return;
    explicit_bzero(pages->memory, pages->size);
    munmap(pages->memory, pages->size); // unlocks them too
    pages->memory = nullptr;
    pages->size = 0;
}

inline secret_pages::~secret_pages() {
    secret_pages_release(this);
}

// Zeroed room for count objects of type T in pages of their own, held by
// pages until it ends; nullptr when no memory can be had.
template <class T> T *secret_pages_take(secret_pages *pages, size_t count = 1) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    secret_pages_release(pages);
    const size_t size = count * sizeof(T);
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    // Neither call changes what the memory holds: a kernel without
    // MADV_DONTDUMP or a refused lock leaves ordinary memory.
    (void)madvise(memory, size, MADV_DONTDUMP);
    (void)mlock(memory, size);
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
