// Whether the kit's duplicate test decides for a keyword as the keyword key
// would (KitMatch_p.h), asked of the module that holds the test: loaded on
// the first keyword, through the tool's own library search path, and kept.
// Without the module the answer is no, and edits take the careful path,
// which is right for every keyword.

#include "engine/KitMatchAscii_p.h"
#include "engine/Unicode_p.h"

#include <cstring>
#include <dlfcn.h>

namespace qzk {
namespace {

using KitDecides = bool (*)(const char *, size_t);

KitDecides loadKitMatch() {
  void *handle = ::dlopen(QZ_KITMATCH_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ::dlerror();
    return nullptr;
  }
  ::dlerror();
  void *symbol = ::dlsym(handle, "qzk_kit_decides_as_key");
  if (::dlerror() != nullptr || symbol == nullptr) {
    ::dlclose(handle);
    return nullptr;
  }
  KitDecides function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace

bool kitDecidesAsKey(std::string_view keyword) {
  // The commonest keywords, ASCII alone, load nothing.
  if (const std::optional<bool> ascii = kitmatch::asciiAgreesWithKey(keyword)) {
    return *ascii;
  }
  static const KitDecides decides = loadKitMatch();
  return decides != nullptr && decides(keyword.data(), keyword.size());
}

}  // namespace qzk
