#ifndef MEMORY_H_INCLUDED
#define MEMORY_H_INCLUDED

#include <cstddef>

namespace Kordavin {

// Inline: a call costs more than the hint itself
inline void prefetch(const void* addr) { __builtin_prefetch(addr); }

void* std_aligned_alloc(size_t alignment, size_t size);
void std_aligned_free(void* ptr);
void* aligned_large_pages_alloc(size_t size);
void aligned_large_pages_free(void* mem);

} // namespace Kordavin

#endif // #ifndef MEMORY_H_INCLUDED
