// Any bytes as a strings table: a dictionary of strings, never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corefoundation/CFRef.h"
#include "corefoundation/StringsTable_p.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto table = qz::adopt(qz::strings::parseTable(data, size));
  if (!table) {
    std::abort();  // a damaged table is an empty one, never none
  }
  const CFIndex count = CFDictionaryGetCount(table.get());
  std::vector<const void *> keys(static_cast<size_t>(count));
  std::vector<const void *> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(table.get(), keys.data(), values.data());
  for (CFIndex i = 0; i < count; ++i) {
    if (CFGetTypeID(keys[static_cast<size_t>(i)]) != CFStringGetTypeID() ||
        CFGetTypeID(values[static_cast<size_t>(i)]) != CFStringGetTypeID()) {
      std::abort();
    }
  }
  return 0;
}
