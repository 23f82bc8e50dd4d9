/*
 * Hands out malloc blocks with a header in front that records the requested size, so the size
 * query and the release both step back from the caller's pointer to reach it. Both allocation
 * calls share one path. Every call except MemError sets a per-thread result code, which MemError
 * reads without clearing.
 */
#include "carbon/MacMemory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Every block starts with this header; the caller sees the bytes after it.
// Its size keeps the caller's bytes aligned for any scalar type.
struct alignas(std::max_align_t) BlockHeader {
  Size size;
};

thread_local OSErr tLastError = noErr;

BlockHeader *headerOf(Ptr p) {
  return reinterpret_cast<BlockHeader *>(p) - 1;
}

Ptr allocate(Size byteCount, bool clear) {
  // Leaves room for the header, so the sum below cannot wrap: with a 16-byte header and a 64-bit
  // long the limit is 2^63 - 17.
  constexpr auto kMax = static_cast<Size>(std::numeric_limits<Size>::max() - sizeof(BlockHeader));
  if (byteCount < 0 || byteCount > kMax) {
    tLastError = memFullErr;
    return nullptr;
  }
  const std::size_t total = sizeof(BlockHeader) + static_cast<std::size_t>(byteCount);
  void *raw = clear ? std::calloc(1, total) : std::malloc(total);
  if (raw == nullptr) {
    tLastError = memFullErr;
    return nullptr;
  }
  auto *header = static_cast<BlockHeader *>(raw);
  header->size = byteCount;
  tLastError = noErr;
  return reinterpret_cast<Ptr>(header + 1);
}

}  // namespace

extern "C" {

Ptr NewPtr(Size byteCount) {
  return allocate(byteCount, false);
}

Ptr NewPtrClear(Size byteCount) {
  return allocate(byteCount, true);
}

Size GetPtrSize(Ptr p) {
  if (p == nullptr) {
    tLastError = paramErr;
    return 0;
  }
  tLastError = noErr;
  return headerOf(p)->size;
}

void DisposePtr(Ptr p) {
  tLastError = noErr;
  if (p != nullptr) {
    std::free(headerOf(p));
  }
}

OSErr MemError(void) {
  return tLastError;
}

}  // extern "C"
