// Large buffers: asking the kernel to back a block that is about to be
// filled with huge pages.
#pragma once

#include <cstddef>

namespace qb {

// Advises huge pages for the whole 2 MB pages within the block, when it spans
// several: a block of some hundred megabytes then costs a hundred page faults
// instead of tens of thousands. Only a hint; the memory reads the same either
// way. Call it before the block is first written.
void adviseHugePages(const void* block, size_t bytes);

}  // namespace qb
