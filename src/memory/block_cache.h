// Small blocks kept per thread between a free and the next allocation of their size.
//
// An item lives as a few dozen small blocks (coroutine frames, strings, field arrays,
// HTTP/2 stream state) that all go back within one turn of the event loop. glibc keeps
// only seven freed blocks of a size per thread at hand; past that a free merges the
// block with its neighbours and the next allocation splits one again, and when a single
// read completes fifty items on one thread that is most of them. This cache keeps up to
// kMaxBytes of freed blocks per thread in one list per 16-byte size class, with no
// count per size, so a burst of frees is taken back by the next burst of allocations.
//
// Every block comes from malloc, rounded up to its class, and can be handed to free()
// by a thread that never saw it: a block freed on another thread joins that thread's
// cache. Blocks above kMaxBlock go straight to malloc and free. flush() gives a thread's
// blocks back to malloc, so that a thread gone quiet holds none of them; a thread's
// cache is flushed when it ends.
#pragma once

#include <cstddef>

namespace orvane::block_cache {

// Under AddressSanitizer or ThreadSanitizer nothing is kept: every call goes to malloc and
// free, where the sanitizers see it, and a kept block cannot hide a use after free.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_BLOCK_CACHE_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORVANE_BLOCK_CACHE_OFF)
inline constexpr bool kKeeps = false;
#else
inline constexpr bool kKeeps = true;
#endif

// The largest block kept, and what one thread may keep in all: a block freed into a full cache
// gives every kept block back to malloc first, so the cache always holds what was freed last.
inline constexpr std::size_t kMaxBlock = 2048;
inline constexpr std::size_t kMaxBytes = 1024 * 1024;

// A block of at least `size` bytes, aligned for any scalar type, or nullptr when malloc
// has none.
void* allocate(std::size_t size) noexcept;
// A zeroed block of n * size bytes, nullptr on overflow or when malloc has none.
void* allocateZeroed(std::size_t n, std::size_t size) noexcept;
// `p` grown or shrunk to `size` bytes as realloc() does: kept when its block is large
// enough, else moved.
void* reallocate(void* p, std::size_t size) noexcept;
// Gives back a block from this cache (or nullptr). `size` is the size it was asked for;
// the second form finds the block's size itself.
void release(void* p, std::size_t size) noexcept;
void release(void* p) noexcept;

// Gives the calling thread's kept blocks back to malloc; returns how many bytes.
std::size_t flush() noexcept;
// What the calling thread keeps now, in bytes.
std::size_t keptBytes() noexcept;

}  // namespace orvane::block_cache
