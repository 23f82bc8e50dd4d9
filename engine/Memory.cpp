// What the engine hands back is allocated with malloc, so that a host in
// any language releases it with one call.

#include "engine/QZEngine.h"

#include <cstdlib>

extern "C" void QZFree(void *pointer) {
  std::free(pointer);
}

extern "C" void QZStringListRelease(QZStringList *list) {
  if (list == nullptr || list->strings == nullptr) {
    return;
  }
  for (size_t i = 0; i < list->count; ++i) {
    std::free(list->strings[i]);
  }
  std::free(static_cast<void *>(list->strings));
  list->strings = nullptr;
  list->count = 0;
}
