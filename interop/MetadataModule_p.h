// The metadata adapter is built as a module of its own, loaded on the first
// call that needs it, so that a process that never reads or writes embedded
// metadata never loads the metadata library (nor what it brings: XML, zlib).
// The module hands out one table of the adapter's functions; the component
// forwards the adapter's interface (MetadataAdapter_p.h) through it.
#pragma once

#include "interop/MetadataAdapter_p.h"

#include <optional>
#include <string>
#include <vector>

namespace qz::interop {

// Raised whenever a function below changes its meaning or its type.
constexpr unsigned kMetadataModuleVersion = 2;

struct MetadataModule {
  unsigned version;  // kMetadataModuleVersion
  unsigned size;     // sizeof(MetadataModule)
  void (*initialize)();
  Format (*formatOf)(const std::string &bytes);
  // An image object of the module's own (EmbeddedImage), and its calls.
  void *(*createImage)();
  void (*destroyImage)(void *image);
  bool (*readImage)(void *image, const std::string &bytes, EmbeddedKeywords &out,
                    std::string &error);
  bool (*rewriteImage)(void *image, const std::optional<std::vector<std::string>> &xmp,
                       const std::optional<std::vector<std::string>> &iptc, std::string &out,
                       std::string &error);
  bool (*readSidecar)(const std::string &xml, std::vector<std::string> &subjects,
                      std::string &error);
  bool (*writeSidecar)(const std::string &xml, const std::vector<std::string> &subjects,
                       std::string &out, std::string &error);
};

}  // namespace qz::interop

// The module's one exported name: answers its table (never null).
extern "C" {
typedef const qz::interop::MetadataModule *(*QZMetadataModuleEntry)();
}
#define QZ_METADATA_MODULE_ENTRY "QZMetadataModuleTable"
