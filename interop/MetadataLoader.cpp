// The metadata adapter's interface as the component sees it: each call goes
// to the metadata module (MetadataModule_p.h), which is loaded from the
// private module folder below this library's (lib/qzkeywords/) on the first
// call and stays loaded. Without the
// module every read and write fails with a reason that names it; nothing
// claims a file holds no metadata.

#include "interop/MetadataModule_p.h"

#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

namespace qz::interop {
namespace {

// Any object of this library: dladdr names the file it was loaded from.
const char kLibraryAnchor = 0;

const char kMissing[] = "the metadata module " QZ_METADATA_MODULE " could not be loaded";

const MetadataModule *loadModule() {
  Dl_info info{};
  if (::dladdr(&kLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // A library is always named by a path with a folder; without one nothing
  // is searched (never the current folder).
  if (slash == std::string::npos) {
    return nullptr;
  }
  path = path.substr(0, slash + 1) + QZ_MODULE_SUBDIR QZ_METADATA_MODULE;
  void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ::dlerror();
    return nullptr;
  }
  ::dlerror();
  void *symbol = ::dlsym(handle, QZ_METADATA_MODULE_ENTRY);
  if (::dlerror() != nullptr || symbol == nullptr) {
    ::dlclose(handle);
    return nullptr;
  }
  QZMetadataModuleEntry entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  const MetadataModule *table = entry();
  if (table == nullptr || table->version != kMetadataModuleVersion ||
      table->size != sizeof(MetadataModule)) {
    ::dlclose(handle);
    return nullptr;
  }
  return table;
}

// Loaded once per process, whichever thread asks first.
const MetadataModule *module() {
  static const MetadataModule *const table = loadModule();
  return table;
}

}  // namespace

void initializeMetadata() {
  if (const MetadataModule *m = module()) {
    m->initialize();
  }
}

Format formatOf(const std::string &bytes) {
  const MetadataModule *m = module();
  if (m == nullptr) {
    // Readable for all we know: the read that follows says why it fails.
    return bytes.empty() ? Format::kNone : Format::kOther;
  }
  return m->formatOf(bytes);
}

struct EmbeddedImage::Parsed {
  void *image = nullptr;  // the module's own EmbeddedImage
  Parsed() = default;
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  ~Parsed() {
    if (image != nullptr) {
      module()->destroyImage(image);
    }
  }
};

EmbeddedImage::EmbeddedImage() = default;
EmbeddedImage::~EmbeddedImage() = default;

bool EmbeddedImage::read(const std::string &bytes, EmbeddedKeywords &out, std::string &error) {
  const MetadataModule *m = module();
  if (m == nullptr) {
    out = EmbeddedKeywords{};
    error = kMissing;
    return false;
  }
  if (!parsed_) {
    auto parsed = std::make_unique<Parsed>();
    parsed->image = m->createImage();
    parsed_ = std::move(parsed);
  }
  return m->readImage(parsed_->image, bytes, out, error);
}

bool EmbeddedImage::rewrite(const std::optional<std::vector<std::string>> &xmp,
                            const std::optional<std::vector<std::string>> &iptc, std::string &out,
                            std::string &error) {
  const MetadataModule *m = module();
  if (m == nullptr || !parsed_) {
    out.clear();
    error = m == nullptr ? kMissing : "the image was not read";
    return false;
  }
  return m->rewriteImage(parsed_->image, xmp, iptc, out, error);
}

bool readSidecar(const std::string &xml, std::vector<std::string> &subjects, std::string &error) {
  const MetadataModule *m = module();
  if (m == nullptr) {
    subjects.clear();
    error = kMissing;
    return false;
  }
  return m->readSidecar(xml, subjects, error);
}

bool writeSidecar(const std::string &xml, const std::vector<std::string> &subjects,
                  std::string &out, std::string &error) {
  const MetadataModule *m = module();
  if (m == nullptr) {
    out.clear();
    error = kMissing;
    return false;
  }
  return m->writeSidecar(xml, subjects, out, error);
}

}  // namespace qz::interop
