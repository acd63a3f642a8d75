#include <cstdlib>

#include <sys/mman.h>

#include "board/memory.h"

namespace Kordavin {

void* std_aligned_alloc(size_t alignment, size_t size) {
  void* mem = nullptr;
  if (posix_memalign(&mem, alignment, size))
    return nullptr;
  return mem;
}

void std_aligned_free(void* ptr) {
  free(ptr);
}

// Large blocks (the hash table, the network's transformer) are read at random: on 2 MiB
// boundaries the kernel can back them with huge pages, which saves most TLB misses.
void* aligned_large_pages_alloc(size_t allocSize) {

  constexpr size_t HugePage = size_t(2) << 20;
  const size_t alignment = allocSize >= HugePage ? HugePage : 4096;
  size_t size = ((allocSize + alignment - 1) / alignment) * alignment;
  void* mem = std_aligned_alloc(alignment, size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (mem && alignment == HugePage)
    madvise(mem, size, MADV_HUGEPAGE);
#endif
  return mem;
}

void aligned_large_pages_free(void* mem) {
  std_aligned_free(mem);
}

} // namespace Kordavin
