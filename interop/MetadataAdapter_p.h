// The metadata library behind the keyword places inside files and in
// sidecars. Every call into it lives in Exiv2Metadata.cpp; nothing here
// throws, prints or touches the file system: bytes in, bytes out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::interop {

// Image formats as far as keyword writing tells them apart.
enum class Format {
  kNone,  // not an image the library knows
  kJPEG,
  kTIFF,  // TIFF structure: TIFF itself, and many raw formats (DNG, NEF, ...)
  kPNG,
  kWebP,
  kOther,  // readable (raw formats, HEIF, ...), never written into
};

struct EmbeddedKeywords {
  Format format = Format::kNone;
  bool damaged = false;           // a failed read: the file's structure is broken
  bool hasXMP = false;            // the file holds an XMP packet
  bool hasIPTC = false;           // the file holds IPTC data
  std::vector<std::string> xmp;   // dc:subject, in order, UTF-8
  std::vector<std::string> iptc;  // 2:25, in order, as UTF-8 (legacy text read as Latin-1)
  // Why the XMP packet's keywords cannot be read (xmp is empty then, and
  // XMP cannot be rewritten); empty when they were. The rest was read.
  std::string xmpError;
};

// Sets the library up once per process (quiet, thread-safe XMP); called by
// every function below, safe from any thread. The XMP toolkit and the
// library's namespace registry are process-wide state: every parse and
// serialisation of XMP below holds one process-wide lock.
void initializeMetadata();

// The format of the bytes, from their content alone.
Format formatOf(const std::string &bytes);

// An image parsed once from its bytes: its keywords read, then, if asked,
// the image with new keywords made from what was parsed (its packet is
// parsed again and serialised anew, under the process-wide lock, only when
// its keywords change). The bytes must outlive the object and stay
// unchanged.
class EmbeddedImage {
public:
  EmbeddedImage();
  ~EmbeddedImage();
  EmbeddedImage(const EmbeddedImage &) = delete;
  EmbeddedImage &operator=(const EmbeddedImage &) = delete;

  // The keywords embedded in the image. False with a reason when the bytes
  // cannot be parsed (a damaged or truncated file, an unknown format); an
  // XMP packet the toolkit refuses is read for dc:subject by a tolerant
  // scan, and when even that fails only xmpError says so.
  bool read(const std::string &bytes, EmbeddedKeywords &out, std::string &error);
  // After a read that succeeded: the image with its keywords replaced, as
  // rewriteEmbedded below. Once per object.
  bool rewrite(const std::optional<std::vector<std::string>> &xmp,
               const std::optional<std::vector<std::string>> &iptc, std::string &out,
               std::string &error);

  struct Parsed;  // the implementation's

private:
  std::unique_ptr<Parsed> parsed_;
};

// The keywords embedded in an image. False with a reason when the bytes
// cannot be parsed (a damaged or truncated file, an unknown format).
// (This and rewriteEmbedded are made of EmbeddedImage alone, wherever that
// is implemented.)
inline bool readEmbedded(const std::string &bytes, EmbeddedKeywords &out, std::string &error) {
  EmbeddedImage image;
  return image.read(bytes, out, error);
}

// The image with its keywords replaced: dc:subject by xmp, 2:25 by iptc
// (nullopt leaves a place as it is; when iptc is written the IPTC character
// set is declared UTF-8, other IPTC text that is not UTF-8 is carried over
// from Latin-1, and a current Photoshop IPTC digest is made current again).
// Everything else the library keeps as it was. A packet the toolkit
// refuses is edited as text, dc:subject alone. The new bytes are read back
// before they are answered: false when they do not hold exactly the
// keywords asked for, or when their image data (JPEG segments and scans,
// PNG IDAT, WebP image chunks, TIFF strips and tiles) differs from the
// old.
inline bool rewriteEmbedded(const std::string &bytes,
                            const std::optional<std::vector<std::string>> &xmp,
                            const std::optional<std::vector<std::string>> &iptc, std::string &out,
                            std::string &error) {
  EmbeddedImage image;
  EmbeddedKeywords ignored;
  out.clear();
  return image.read(bytes, ignored, error) && image.rewrite(xmp, iptc, out, error);
}

// dc:subject of an XMP sidecar; an empty document has none.
bool readSidecar(const std::string &xml, std::vector<std::string> &subjects, std::string &error);
// The sidecar document with dc:subject replaced (a new one from an empty
// document); every other property kept.
bool writeSidecar(const std::string &xml, const std::vector<std::string> &subjects,
                  std::string &out, std::string &error);

}  // namespace qz::interop
