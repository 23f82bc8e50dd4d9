// The table of the metadata module: the adapter's functions (compiled into
// the module from Exiv2Metadata.cpp) as the component calls them.

#include "interop/MetadataModule_p.h"

namespace qz::interop {
namespace {

void *createImage() {
  return new EmbeddedImage;
}

void destroyImage(void *image) {
  delete static_cast<EmbeddedImage *>(image);
}

bool readImage(void *image, const std::string &bytes, EmbeddedKeywords &out, std::string &error) {
  return static_cast<EmbeddedImage *>(image)->read(bytes, out, error);
}

bool rewriteImage(void *image, const std::optional<std::vector<std::string>> &xmp,
                  const std::optional<std::vector<std::string>> &iptc, std::string &out,
                  std::string &error) {
  return static_cast<EmbeddedImage *>(image)->rewrite(xmp, iptc, out, error);
}

constexpr MetadataModule kTable = {
    kMetadataModuleVersion, sizeof(MetadataModule), &initializeMetadata, &formatOf,
    &createImage,           &destroyImage,          &readImage,          &rewriteImage,
    &readSidecar,           &writeSidecar,
};

}  // namespace
}  // namespace qz::interop

extern "C" __attribute__((visibility("default"))) const qz::interop::MetadataModule *
QZMetadataModuleTable() {
  return &qz::interop::kTable;
}
