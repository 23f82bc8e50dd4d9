// Whether the kit's duplicate test decides for a keyword as the keyword key
// would (KitMatch_p.h), asked of the module that holds the test: loaded on
// the first keyword from the private module folder (qzkeywords/ below the
// folder of libqzkeywords), and kept.
// Without the module the answer is no, and edits take the careful path,
// which is right for every keyword.

#include "engine/KitMatchAscii_p.h"
#include "engine/Unicode_p.h"

#include <cstring>
#include <dlfcn.h>
#include <string>

namespace qzk {
namespace {

using KitDecides = bool (*)(const char *, size_t);

// Any object of this binary: dladdr names the file it was loaded from.
const char kAnchor = 0;

// The folder, with a final "/", of the file that holds address; empty when
// it cannot be told.
std::string folderOf(const void *address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void *openModule() {
  // Beside the binary that holds this code (libqzkeywords), else beside the
  // libqzkeywords this process runs with (a binary that holds the engine
  // itself). A name without a folder is never searched for.
  const void *const candidates[] = {&kAnchor, ::dlsym(RTLD_DEFAULT, "QZKeywordsGetVersion")};
  for (const void *address : candidates) {
    const std::string folder = folderOf(address);
    if (folder.empty()) {
      continue;
    }
    const std::string path = folder + QZ_MODULE_SUBDIR QZ_KITMATCH_MODULE;
    if (void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return handle;
    }
    ::dlerror();
  }
  return nullptr;
}

KitDecides loadKitMatch() {
  void *handle = openModule();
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
