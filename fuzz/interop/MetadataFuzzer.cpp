// Arbitrary bytes as an image file, as an XMP sidecar and as a packet for
// the tolerant dc:subject scan: reading their keywords, and rewriting them,
// must answer or refuse, never crash or hang; a packet the scan edits reads
// back as the keywords written.

#include "interop/ImageContent_p.h"
#include "interop/KeywordPlaces_p.h"
#include "interop/MetadataAdapter_p.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace qz::interop;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  EmbeddedKeywords found;
  std::string error;
  const Format format = formatOf(bytes);
  if (looksWhole(static_cast<int>(format), bytes) && readEmbedded(bytes, found, error)) {
    std::string out;
    if (format != Format::kOther) {
      rewriteEmbedded(bytes, std::vector<std::string>{"Beach", "Zürich"},
                      format == Format::kWebP ? std::nullopt
                                              : std::optional(std::vector<std::string>{"Sun"}),
                      out, error);
    }
  }
  std::vector<std::string> scanned;
  if (scanSubjects(bytes, scanned)) {
    const std::vector<std::string> written = {"Beach", "a <b> & c"};
    std::string edited;
    if (editSubjects(bytes, written, edited) &&
        (!scanSubjects(edited, scanned) || scanned != written)) {
      __builtin_trap();
    }
  }
  std::vector<std::string> subjects;
  if (readSidecar(bytes, subjects, error)) {
    std::string xml;
    writeSidecar(bytes, {"Beach"}, xml, error);
  }
  return 0;
}
