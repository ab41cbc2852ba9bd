/*
 * Advises huge pages on the block's whole 2 MB pages, for blocks of at least 8 MB.
 */
#include "core/base/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qb {

void adviseHugePages(const void* block, size_t bytes) {
  constexpr uintptr_t huge = uintptr_t(2) << 20;
  if (bytes < 4 * huge) return;
  // Start rounds up, end rounds down: a block at 3 MB, 10 MB long, gives b = 4 MB and e = 12 MB,
  // so 8 MB are advised.
  uintptr_t b = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
  uintptr_t e = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(huge - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): page-aligned arithmetic on the block's own address
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace qb
