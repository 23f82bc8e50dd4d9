// Image data, Photoshop's IPTC digest and a tolerant dc:subject, from the
// bytes alone (TIFF directories through libtiff, MD5 from nettle).

#include "interop/ImageContent_p.h"
#include "interop/JpegSegments_p.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nettle/md5.h>
#include <optional>
#include <tiffio.h>

namespace qz::interop {
namespace {

// The casts widen each byte to unsigned before it is shifted, so a high top byte cannot overflow a
// signed int. None of these readers checks bounds: the caller makes sure that two or four bytes
// are there.
uint32_t be16(const unsigned char *p) {
  return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const unsigned char *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Shared by the TIFF path and by imageDataOf, so damage gives the same message in each format.
constexpr const char kDamaged[] = "the file is damaged or truncated";

// --- JPEG ---

bool jpegData(const std::string &bytes, ImageData &out) {
  // The pieces put into out are views into bytes, not copies, so the string must outlive out and
  // stay unchanged while out is used. The layout stays empty for JPEG, so two files are compared
  // by their piece bytes alone.
  const std::string_view all(bytes);
  return walkJPEG(
      bytes,
      [&](unsigned char marker, size_t start, size_t length) {
        // Metadata lives in APPn and COM; APP14 (Adobe) tells how the
        // samples decode, so it is image data.
        const bool metadata =
            (marker >= 0xE0 && marker <= 0xEF && marker != 0xEE) || marker == 0xFE;
        // Markers such as the quantisation and Huffman tables and the frame header are kept, since
        // a change in one of them would change the decoded picture.
        if (!metadata) {
          out.pieces.push_back(all.substr(start, length));
        }
        return true;
      },
      [&](size_t start) { out.pieces.push_back(all.substr(start)); });
}

// --- PNG ---

bool pngData(const std::string &bytes, ImageData &out) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  const std::string_view all(bytes);
  if (n < 8 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) {
    return false;
  }
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence the 12. An
  // IHDR of 13 data bytes at 8 puts the next chunk at 8 + 12 + 13 = 33.
  for (size_t at = 8; at + 12 <= n;) {
    const size_t length = be32(b + at);
    // The loop condition keeps n - at - 12 from going below zero. Comparing this way round also
    // avoids a sum that could overflow on a huge length.
    if (length > n - at - 12) {
      return false;
    }
    const std::string_view type = all.substr(at + 4, 4);
    // Other chunks, text and XMP among them, may differ without counting as a change. Each kept
    // type also goes into the layout, so a different order or number of these chunks is a
    // difference even where the joined data is equal.
    if (type == "IHDR" || type == "PLTE" || type == "IDAT" || type == "tRNS") {
      out.layout += type;
      out.pieces.push_back(all.substr(at + 8, length));
    }
    if (type == "IEND") {
      return true;
    }
    at += 12 + length;
  }
  // Running out of chunks before IEND means the file was cut short, even if each chunk seen was
  // whole.
  return false;
}

// --- WebP ---

bool webpData(const std::string &bytes, ImageData &out) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  const std::string_view all(bytes);
  if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WEBP", 4) != 0) {
    return false;
  }
  // The RIFF size does not count its own 8-byte header. Bytes after the declared end are ignored,
  // and a declared end beyond the file is pulled back to the file's size, so that a chunk reaching
  // past it fails below.
  const size_t end = std::min<size_t>(n, size_t{le32(b + 4)} + 8);
  bool image = false;
  for (size_t at = 12; at + 8 <= end;) {
    const size_t length = le32(b + at + 4);
    if (length > end - at - 8) {
      return false;
    }
    const std::string_view type = all.substr(at, 4);
    if (type == "VP8 " || type == "VP8L" || type == "ALPH" || type == "ANIM" || type == "ANMF") {
      out.layout += type;
      out.pieces.push_back(all.substr(at + 8, length));
      image = true;
    }
    // Chunks are padded to an even length and the pad byte is not in the length field: a chunk of
    // 5 bytes advances by 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  // A container that is well formed but holds no image chunk is refused too.
  return image;
}

// --- TIFF, through libtiff reading from memory ---

struct Memory {
  // Borrowed from the caller of tiffData, which keeps it alive until TIFFClose.
  const std::string *bytes = nullptr;
  uint64_t at = 0;
};

tmsize_t memoryRead(thandle_t handle, void *buffer, tmsize_t size) {
  auto *m = static_cast<Memory *>(handle);
  const uint64_t total = m->bytes->size();
  // A seek may have left the position past the end. Answering 0 here also keeps total - m->at
  // below from wrapping.
  if (size <= 0 || m->at >= total) {
    return 0;
  }
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(size), total - m->at);
  std::memcpy(buffer, m->bytes->data() + m->at, count);
  m->at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t memoryWrite(thandle_t, void *, tmsize_t) {
  return 0;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
  auto *m = static_cast<Memory *>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = m->at;
  } else if (whence == SEEK_END) {
    base = m->bytes->size();
  }
  // The offset type is unsigned, so a negative step arrives as a huge number and the wrapping
  // addition still lands on the right place. Positions past the end are accepted here and read as
  // nothing.
  m->at = base + offset;
  return m->at;
}

int memoryClose(thandle_t) {
  return 0;
}

toff_t memorySize(thandle_t handle) {
  return static_cast<Memory *>(handle)->bytes->size();
}

int memoryMap(thandle_t handle, void **base, toff_t *size) {
  auto *m = static_cast<Memory *>(handle);
  *base = const_cast<char *>(m->bytes->data());
  *size = m->bytes->size();
  // Tells libtiff that the mapping succeeded, so it can read straight from the string instead of
  // through memoryRead. The file is opened with "r", which is why handing out the constant bytes
  // through a cast is acceptable.
  return 1;
}

void memoryUnmap(thandle_t, void *, toff_t) {}

// libtiff's messages are kept off stderr; its answers tell what failed.
int tiffError(TIFF *, void *, const char *, const char *, va_list) {
  // A non-zero answer tells libtiff that the message is dealt with, so that it does not pass it on
  // to the process-wide handler as well.
  return 1;
}

int tiffWarning(TIFF *, void *, const char *, const char *, va_list) {
  return 1;
}

// Bounds the work on a file with a very long chain of directories. A chain of exactly 4096 still
// passes; one more is refused as damaged.
constexpr unsigned kMaxDirectories = 4096;

bool tiffData(const std::string &bytes, ImageData &out, std::string &error) {
  Memory memory;
  memory.bytes = &bytes;
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    error = "out of memory";
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, nullptr);
  TIFF *tiff = TIFFClientOpenExt("image", "r", &memory, memoryRead, memoryWrite, memorySeek,
                                 memoryClose, memorySize, memoryMap, memoryUnmap, options);
  // The options are needed just for the open call, so they are freed before its result is looked
  // at, which covers the failure path too.
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) {
    error = kDamaged;
    return false;
  }
  const uint64_t size = bytes.size();
  const std::string_view all(bytes);
  bool ok = true;
  for (unsigned directory = 0; ok; ++directory) {
    uint32_t width = 0, length = 0;
    uint16_t bits = 0, samples = 0, compression = 0, photometric = 0, planar = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    // Photometric has no default to fall back on, so it keeps the 0 set above when the tag is
    // absent; the others are read with libtiff's defaults.
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    const bool tiled = TIFFIsTiled(tiff) != 0;
    uint64_t *offsets = nullptr;
    uint64_t *counts = nullptr;
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    // The two arrays belong to libtiff and hold until the next directory is read or the file is
    // closed. They are therefore used up within this pass of the loop and not freed here.
    if (TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
        TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) !=
            1 ||
        offsets == nullptr || counts == nullptr) {
      ok = false;
      break;
    }
    // The fields that tell how the strips or tiles decode go into the layout as text, so equal
    // data under another size, compression or arrangement does not pass as the same image. An
    // example is "640x480 8/3 c1 p2 1 strips 10;".
    out.layout += std::to_string(width) + "x" + std::to_string(length) + " " +
                  std::to_string(bits) + "/" + std::to_string(samples) + " c" +
                  std::to_string(compression) + " p" + std::to_string(photometric) + " " +
                  std::to_string(planar) + (tiled ? " tiles " : " strips ") +
                  std::to_string(pieces) + ";";
    for (uint32_t i = 0; i < pieces; ++i) {
      // The offset is tested first so that size - offsets[i] cannot wrap. In a file of 100 bytes,
      // offset 90 with count 20 fails because 20 > 10.
      if (offsets[i] > size || counts[i] > size - offsets[i]) {
        ok = false;
        break;
      }
      out.pieces.push_back(all.substr(offsets[i], counts[i]));
    }
    if (!ok || TIFFLastDirectory(tiff)) {
      break;
    }
    if (directory + 1 >= kMaxDirectories || TIFFReadDirectory(tiff) != 1) {
      ok = false;
    }
  }
  // Failures inside the loop break out rather than return, so that the handle is closed on each
  // path after a successful open.
  TIFFClose(tiff);
  if (!ok) {
    error = kDamaged;
  }
  return ok;
}

// --- Photoshop image resources: the IPTC block and its digest ---

struct Resource {
  size_t at = 0;  // its data, in the file's bytes
  size_t size = 0;
};

// The resources of the image resource block at [at, end): the IPTC block
// (0x0404) and the IPTC digest (0x0425), the first of each.
void resourcesIn(const unsigned char *b, size_t at, size_t end, std::optional<Resource> &iptc,
                 std::optional<Resource> &digest) {
  // The smallest resource takes 12 bytes: 4 of signature, 2 of id, 2 for an empty padded name and
  // 4 of size. A resource that overruns the block ends the walk, and what was found before it
  // stays.
  while (at + 12 <= end) {
    const size_t id = be16(b + at + 4);
    const size_t nameLength = b[at + 6];
    // The name is a length byte plus its characters, padded to an even total. Length 0 takes (0 +
    // 2) & ~1 = 2 bytes, length 3 takes 4 and length 4 takes 6.
    const size_t sizeAt = at + 6 + ((nameLength + 2) & ~size_t{1});
    if (sizeAt + 4 > end) {
      break;
    }
    const size_t size = be32(b + sizeAt);
    const size_t data = sizeAt + 4;
    if (size > end - data) {
      break;
    }
    // The optionals are not reset here, so with several APP13 segments the first block found in
    // the whole file wins.
    if (id == 0x0404 && !iptc) {
      iptc = Resource{data, size};
    } else if (id == 0x0425 && !digest) {
      digest = Resource{data, size};
    }
    at = data + size + (size & 1);
  }
}

// A JPEG's IPTC block and digest, each wholly inside one APP13 segment.
void jpegDigestPlaces(const std::string &bytes, std::optional<Resource> &iptc,
                      std::optional<Resource> &digest) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  static constexpr char kSignature[] = "Photoshop 3.0";  // with its NUL: 14 bytes
  walkJPEG(
      bytes,
      [&](unsigned char marker, size_t start, size_t length) {
        // Skips the two marker bytes and the two length bytes; length counts from the marker, so
        // the segment ends at start + length.
        const size_t at = start + 4;
        if (marker == 0xED && length >= 4 + sizeof kSignature &&
            std::memcmp(b + at, kSignature, sizeof kSignature) == 0) {
          resourcesIn(b, at + sizeof kSignature, start + length, iptc, digest);
        }
        return true;
      },
      [](size_t) {});
}

// A TIFF's IPTC block (tag 33723, whole, as readers hash it) and the digest
// in its image resources (tag 34377), both in the first directory.
void tiffDigestPlaces(const std::string &bytes, std::optional<Resource> &iptc,
                      std::optional<Resource> &digest) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  if (n < 8) {
    return;
  }
  const bool little = b[0] == 'I' && b[1] == 'I';
  if (!little && !(b[0] == 'M' && b[1] == 'M')) {
    return;
  }
  auto u16 = [&](size_t at) {
    return little ? uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) : be16(b + at);
  };
  auto u32 = [&](size_t at) { return little ? le32(b + at) : be32(b + at); };
  // Only the classic TIFF header is followed. BigTIFF carries 43 here and leaves both places
  // empty, which the digest functions treat as having no digest.
  if (u16(2) != 42) {
    return;
  }
  const size_t directory = u32(4);
  // n is at least 8 at this point, so n - 2 cannot wrap, and the two bytes of the entry count are
  // known to lie in the file before they are read.
  if (directory > n - 2) {
    return;
  }
  const size_t entries = u16(directory);
  if (entries * 12 > n - directory - 2) {
    return;
  }
  std::optional<Resource> resources;
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = directory + 2 + 12 * i;
    const uint32_t tag = u16(entry);
    if (tag != 33723 && tag != 34377) {
      continue;
    }
    const uint32_t type = u16(entry + 2);
    // Bytes per value: 2 for SHORT, 4 for LONG and SLONG, and 1 for the rest. The IPTC tag is
    // often stored as LONG, where a count of 10 means 40 bytes.
    const uint64_t unit = type == 3 ? 2 : (type == 4 || type == 9) ? 4 : 1;
    const uint64_t size = unit * u32(entry + 4);
    // A value of at most 4 bytes sits in the entry itself; a longer one is reached through the
    // offset held there. An entry that points outside the file is skipped and the others are still
    // read.
    const uint64_t at = size <= 4 ? entry + 8 : u32(entry + 8);
    if (at > n || size > n - at) {
      continue;
    }
    const Resource found{static_cast<size_t>(at), static_cast<size_t>(size)};
    if (tag == 33723) {
      iptc = found;
    } else {
      resources = found;
    }
  }
  if (resources) {
    // An IPTC block inside the image resources is not the one hashed for a TIFF, so it is dropped
    // here and the one from tag 33723 is kept.
    std::optional<Resource> ignored;
    resourcesIn(b, resources->at, resources->at + resources->size, ignored, digest);
  }
}

void digestPlaces(Format format, const std::string &bytes, std::optional<Resource> &iptc,
                  std::optional<Resource> &digest) {
  // For other formats both places stay empty, so iptcDigestIsCurrent and refreshIPTCDigest answer
  // false.
  if (format == Format::kJPEG) {
    jpegDigestPlaces(bytes, iptc, digest);
  } else if (format == Format::kTIFF) {
    tiffDigestPlaces(bytes, iptc, digest);
  }
}

std::string md5Of(const char *data, size_t size) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, size, reinterpret_cast<const uint8_t *>(data));
  // The digest is 16 raw bytes, not hexadecimal text, because it is compared with and written over
  // the raw resource data.
  std::string out(MD5_DIGEST_SIZE, '\0');
  md5_digest(&context, MD5_DIGEST_SIZE, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

// --- XMP text ---

constexpr std::string_view kDCNamespace = "http://purl.org/dc/elements/1.1/";
// Compared byte for byte with the declared value, the closing "#" included.
constexpr std::string_view kRDFNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

bool isNameChar(char c) {
  // The unsigned value is needed because isalnum is undefined for negative characters. Bytes from
  // 0x80 up count as name characters, so a UTF-8 name is not cut in the middle.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':' || u >= 0x80;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The prefixes bound to uri by xmlns:P="uri"; false when it is bound as
// the default namespace (the scan does not follow those).
bool prefixesOf(const std::string &packet, std::string_view uri, std::vector<std::string> &out) {
  // Declarations are gathered from the whole packet without regard to the element they stand on.
  // The search resumes just after the word "xmlns", and an occurrence that is not followed by =
  // and a quoted value is passed over.
  for (size_t at = packet.find("xmlns"); at != std::string::npos;
       at = packet.find("xmlns", at + 5)) {
    size_t i = at + 5;
    std::string prefix;
    if (i < packet.size() && packet[i] == ':') {
      const size_t start = ++i;
      while (i < packet.size() && isNameChar(packet[i])) {
        ++i;
      }
      prefix = packet.substr(start, i - start);
    }
    while (i < packet.size() && isSpace(packet[i])) {
      ++i;
    }
    if (i >= packet.size() || packet[i] != '=') {
      continue;
    }
    ++i;
    while (i < packet.size() && isSpace(packet[i])) {
      ++i;
    }
    if (i >= packet.size() || (packet[i] != '"' && packet[i] != '\'')) {
      continue;
    }
    // The value ends at the same kind of quote that opened it. One that never closes makes the
    // whole packet unreadable to the scan.
    const size_t close = packet.find(packet[i], i + 1);
    if (close == std::string::npos) {
      return false;
    }
    if (std::string_view(packet).substr(i + 1, close - i - 1) == uri) {
      if (prefix.empty()) {
        return false;
      }
      if (std::find(out.begin(), out.end(), prefix) == out.end()) {
        out.push_back(prefix);
      }
    }
  }
  return true;
}

bool decodeText(std::string_view text, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // Each reference must be closed and known. An unknown entity refuses the whole text rather
    // than being copied through as something else.
    const size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      return false;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string digits(name.substr(hex ? 2 : 1));
      // At most 8 digits keeps the number within 32 bits, so strtoul cannot overflow. Zero,
      // surrogates and values above 0x10FFFF are refused next, as they have no valid place in XML
      // text.
      if (digits.empty() || digits.size() > 8) {
        return false;
      }
      char *stop = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (*stop != '\0' || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return false;
      }
      // The code point is written as UTF-8 of one to four bytes. For example &#xFC; becomes C3 BC,
      // and &#x20AC; becomes E2 82 AC.
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      return false;
    }
    // Leaves i on the semicolon; the loop's own step then moves past it.
    i = end;
  }
  return true;
}

struct Element {
  size_t begin = 0;  // its '<'
  size_t end = 0;    // past its closing '>'
  std::string prefix;
};

// The end of the tag that starts at '<' at, past its '>' (quoted values
// may hold '>'); npos when it does not end.
size_t tagEnd(const std::string &text, size_t at) {
  char quote = 0;
  for (size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a quoted value only the same quote ends it, so both > and the other kind of quote are
    // passed over.
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// The items of a dc:subject element's content: an rdf:Bag, Seq or Alt of
// rdf:li holding text alone, comments and white space between.
bool itemsOf(const std::string &packet, size_t begin, size_t end,
             const std::vector<std::string> &rdf, std::vector<std::string> &items) {
  // Matches prefix, colon and local name exactly, for any of the prefixes bound to the RDF
  // namespace.
  auto isRDF = [&](std::string_view name, std::string_view local) {
    for (const auto &p : rdf) {
      if (name.size() == p.size() + 1 + local.size() && name.substr(0, p.size()) == p &&
          name[p.size()] == ':' && name.substr(p.size() + 1) == local) {
        return true;
      }
    }
    return false;
  };
  // A flat walk from tag to tag, not a nesting parser: opening and closing container tags are just
  // stepped over. Anything unexpected returns false, since an item that went unread would be lost
  // when the element is replaced.
  size_t at = begin;
  while (at < end) {
    if (isSpace(packet[at])) {
      ++at;
      continue;
    }
    if (packet[at] != '<') {
      return false;
    }
    if (packet.compare(at, 4, "<!--") == 0) {
      const size_t close = packet.find("-->", at + 4);
      if (close == std::string::npos || close + 3 > end) {
        return false;
      }
      at = close + 3;
      continue;
    }
    const size_t close = tagEnd(packet, at);
    if (close == std::string::npos || close > end) {
      return false;
    }
    const bool closing = packet[at + 1] == '/';
    size_t nameEnd = at + (closing ? 2 : 1);
    while (nameEnd < close && isNameChar(packet[nameEnd])) {
      ++nameEnd;
    }
    const std::string_view name =
        std::string_view(packet).substr(at + (closing ? 2 : 1), nameEnd - at - (closing ? 2 : 1));
    // The character before the closing > tells a self-closed tag; close lies one past the >, hence
    // the 2.
    const bool empty = packet[close - 2] == '/';
    if (isRDF(name, "Bag") || isRDF(name, "Seq") || isRDF(name, "Alt")) {
      at = close;
      continue;
    }
    if (!isRDF(name, "li") || closing) {
      return false;
    }
    // A self-closed rdf:li counts as an empty keyword, not as no keyword.
    if (empty) {
      items.emplace_back();
      at = close;
      continue;
    }
    // The first < after the item must open its own end tag. Nested markup, comments and CDATA
    // inside an item are thereby refused. White space in the text is kept as it stands.
    const size_t textEnd = packet.find('<', close);
    if (textEnd == std::string::npos || textEnd >= end ||
        packet.compare(textEnd, 2 + name.size(), "</" + std::string(name)) != 0) {
      return false;
    }
    const size_t itemEnd = tagEnd(packet, textEnd);
    if (itemEnd == std::string::npos || itemEnd > end) {
      return false;
    }
    std::string text;
    if (!decodeText(std::string_view(packet).substr(close, textEnd - close), text)) {
      return false;
    }
    items.push_back(std::move(text));
    at = itemEnd;
  }
  return true;
}

// The dc:subject elements of the packet and their items; false when the
// packet holds dc:subject in a form the scan does not follow.
bool subjectElements(const std::string &packet, std::vector<Element> &elements,
                     std::vector<std::string> &subjects, std::vector<std::string> &rdf) {
  std::vector<std::string> dc;
  // A packet without an RDF prefix is refused, but one without a dc prefix is fine: it simply
  // gives no elements and no keywords.
  if (!prefixesOf(packet, kDCNamespace, dc) || !prefixesOf(packet, kRDFNamespace, rdf) ||
      rdf.empty()) {
    return false;
  }
  for (const auto &prefix : dc) {
    const std::string name = prefix + ":subject";
    for (size_t at = packet.find(name); at != std::string::npos;
         at = packet.find(name, at + name.size())) {
      const size_t after = at + name.size();
      if ((after < packet.size() && isNameChar(packet[after])) ||
          (at > 0 && isNameChar(packet[at - 1]))) {
        continue;  // part of another name
      }
      if (at >= 2 && packet[at - 1] == '/' && packet[at - 2] == '<') {
        continue;  // an end tag, found with its element
      }
      // The attribute form holds keywords that this scan does not collect, so going on could
      // report or rewrite just part of them.
      if (at == 0 || packet[at - 1] != '<') {
        return false;  // an attribute, or the name in text
      }
      Element element;
      element.begin = at - 1;
      element.prefix = prefix;
      const size_t close = tagEnd(packet, element.begin);
      if (close == std::string::npos) {
        return false;
      }
      // A self-closed element has no keywords but is still recorded, so that an edit replaces it
      // instead of adding a second one.
      if (packet[close - 2] == '/') {
        element.end = close;
      } else {
        const std::string endTag = "</" + name;
        const size_t end = packet.find(endTag, close);
        if (end == std::string::npos) {
          return false;
        }
        const size_t endClose = tagEnd(packet, end);
        if (endClose == std::string::npos) {
          return false;
        }
        std::vector<std::string> items;
        if (!itemsOf(packet, close, end, rdf, items)) {
          return false;
        }
        for (auto &item : items) {
          // A keyword met again, in the same element or a later one, is kept once, at its first
          // place.
          if (std::find(subjects.begin(), subjects.end(), item) == subjects.end()) {
            subjects.push_back(std::move(item));
          }
        }
        element.end = endClose;
      }
      elements.push_back(std::move(element));
    }
  }
  // Elements were gathered prefix by prefix, so two prefixes for the same namespace can leave them
  // out of document order. The editor copies the text between neighbours and needs them ascending
  // and not overlapping.
  std::sort(elements.begin(), elements.end(),
            [](const Element &a, const Element &b) { return a.begin < b.begin; });
  for (size_t i = 1; i < elements.size(); ++i) {
    if (elements[i].begin < elements[i - 1].end) {
      return false;
    }
  }
  return true;
}

bool escapeText(const std::string &text, std::string &out) {
  // Appends to out without clearing it, and may leave part of the text there when it answers
  // false.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return false;  // XML 1.0 holds no other control character
    }
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\r') {
      // An XML parser turns a bare carriage return into a line feed on reading; as a reference it
      // comes back unchanged.
      out += "&#xD;";
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

bool imageDataOf(Format format, const std::string &bytes, ImageData &out, std::string &error) {
  // Starts from empty, but a failure part way can leave pieces behind, so out is to be used only
  // after a true answer. Its pieces point into bytes.
  out = ImageData{};
  bool ok = false;
  switch (format) {
  case Format::kJPEG:
    ok = jpegData(bytes, out);
    break;
  case Format::kPNG:
    ok = pngData(bytes, out);
    break;
  case Format::kWebP:
    ok = webpData(bytes, out);
    break;
  case Format::kTIFF:
    // Returns directly because tiffData sets its own error, which may be lack of memory rather
    // than damage.
    return tiffData(bytes, out, error);
  default:
    error = "not an image whose data can be compared";
    return false;
  }
  if (!ok) {
    error = kDamaged;
  }
  return ok;
}

bool sameImageData(const ImageData &a, const ImageData &b) {
  if (a.layout != b.layout) {
    return false;
  }
  // Compares the pieces as one joined stream, wherever the cuts fall. With "ab","c" against
  // "a","bc" the steps compare "a", "b" and "c", and both sides end together. ia and ib are the
  // current pieces, oa and ob the offsets within them.
  size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (true) {
    // Steps over finished and empty pieces, so that n below is at least 1 and each round moves
    // forward.
    while (ia < a.pieces.size() && oa == a.pieces[ia].size()) {
      ++ia;
      oa = 0;
    }
    while (ib < b.pieces.size() && ob == b.pieces[ib].size()) {
      ++ib;
      ob = 0;
    }
    if (ia == a.pieces.size() || ib == b.pieces.size()) {
      return ia == a.pieces.size() && ib == b.pieces.size();
    }
    const size_t n = std::min(a.pieces[ia].size() - oa, b.pieces[ib].size() - ob);
    if (a.pieces[ia].substr(oa, n) != b.pieces[ib].substr(ob, n)) {
      return false;
    }
    oa += n;
    ob += n;
  }
}

bool iptcDigestIsCurrent(Format format, const std::string &bytes) {
  std::optional<Resource> iptc, digest;
  digestPlaces(format, bytes, iptc, digest);
  // A digest of another size than MD5's 16 bytes counts as not current, as does a file where
  // either place was not found.
  return iptc && digest && digest->size == MD5_DIGEST_SIZE &&
         md5Of(bytes.data() + iptc->at, iptc->size) == bytes.substr(digest->at, digest->size);
}

bool refreshIPTCDigest(Format format, const std::string &oldBytes, std::string &newBytes) {
  // Only a digest that matched the old IPTC block is brought up to date. One that was already out
  // of step keeps saying so, as readers use that to tell that the block was changed elsewhere.
  if (!iptcDigestIsCurrent(format, oldBytes)) {
    return false;
  }
  std::optional<Resource> iptc, digest;
  digestPlaces(format, newBytes, iptc, digest);
  if (!iptc || !digest || digest->size != MD5_DIGEST_SIZE) {
    return false;
  }
  const std::string sum = md5Of(newBytes.data() + iptc->at, iptc->size);
  // True means that newBytes was changed, so a digest that already fits answers false.
  if (newBytes.compare(digest->at, digest->size, sum) == 0) {
    return false;
  }
  // The sum has the same 16 bytes as what it replaces, so no offset or length elsewhere in the
  // file moves.
  newBytes.replace(digest->at, digest->size, sum);
  return true;
}

bool scanSubjects(const std::string &packet, std::vector<std::string> &subjects) {
  // After a false answer subjects may hold the keywords found before the scan gave up, so the
  // result counts only with true.
  subjects.clear();
  std::vector<Element> elements;
  std::vector<std::string> rdf;
  return subjectElements(packet, elements, subjects, rdf);
}

namespace {

bool editSubjectsUnchecked(const std::string &packet, const std::vector<std::string> &subjects,
                           std::string &out) {
  out.clear();
  std::vector<Element> elements;
  std::vector<std::string> found;
  std::vector<std::string> rdf;
  if (!subjectElements(packet, elements, found, rdf)) {
    return false;
  }
  // New markup uses the first RDF prefix declared in the packet, whichever the old element used.
  const std::string &r = rdf.front();
  auto element = [&](const std::string &dc, std::string &text) {
    text = "<" + dc + ":subject><" + r + ":Bag>";
    for (const auto &subject : subjects) {
      text += "<" + r + ":li>";
      if (!escapeText(subject, text)) {
        return false;
      }
      text += "</" + r + ":li>";
    }
    text += "</" + r + ":Bag></" + dc + ":subject>";
    return true;
  };
  if (elements.empty()) {
    if (subjects.empty()) {
      out = packet;
      return true;
    }
    // A description of its own, declaring the prefix it uses, right inside
    // the RDF element.
    const std::string open = "<" + r + ":RDF";
    const size_t at = packet.find(open);
    // Rejects a longer name that merely starts with RDF.
    if (at == std::string::npos ||
        (at + open.size() < packet.size() && isNameChar(packet[at + open.size()]))) {
      return false;
    }
    const size_t close = tagEnd(packet, at);
    // A self-closed RDF element has no inside to put the description into.
    if (close == std::string::npos || packet[close - 2] == '/') {
      return false;
    }
    // Under a prefix the packet does not use at all, so that the new
    // declaration gives no other element a meaning.
    // ("dc" itself where the packet binds it to the same namespace.)
    std::vector<std::string> bound;
    prefixesOf(packet, kDCNamespace, bound);
    std::string dc = "dc";
    if (std::find(bound.begin(), bound.end(), dc) == bound.end()) {
      // Tries "dc", then "dc1", "dc2" and so on, until the prefix followed by a colon occurs
      // nowhere in the packet, not even in text.
      for (int n = 1; packet.find(dc + ":") != std::string::npos; ++n) {
        dc = "dc" + std::to_string(n);
      }
    }
    std::string subject;
    if (!element(dc, subject)) {
      return false;
    }
    // The same subject as the descriptions there (the toolkit refuses
    // descriptions of different ones).
    std::string about = "\"\"";
    const std::string description = "<" + r + ":Description";
    const size_t first = packet.find(description, close);
    const size_t firstEnd = first == std::string::npos ? first : tagEnd(packet, first);
    if (firstEnd != std::string::npos) {
      const std::string tag = packet.substr(first, firstEnd - first);
      const std::string attribute = r + ":about";
      size_t a = tag.find(attribute);
      // The white space before it makes sure that this is the whole attribute name and not the
      // tail of a longer one. The tag starts with <, so a match has a character before it.
      if (a != std::string::npos && isSpace(tag[a - 1])) {
        a += attribute.size();
        while (a < tag.size() && isSpace(tag[a])) {
          ++a;
        }
        if (a < tag.size() && tag[a] == '=') {
          ++a;
          while (a < tag.size() && isSpace(tag[a])) {
            ++a;
          }
          const size_t q = a < tag.size() ? tag.find(tag[a], a + 1) : std::string::npos;
          if ((tag[a] == '"' || tag[a] == '\'') && q != std::string::npos) {
            // Taken with its quotes and without decoding, so it can be pasted into the new tag as
            // it stands.
            about = tag.substr(a, q - a + 1);
          }
        }
      }
    }
    out = packet.substr(0, close) + "<" + r + ":Description " + r + ":about=" + about +
          " xmlns:" + dc + "=\"" + std::string(kDCNamespace) + "\">" + subject + "</" + r +
          ":Description>" + packet.substr(close);
    return true;
  }
  // Stays empty when there are no keywords to write, in which case the loop below removes the
  // elements and puts nothing in their place.
  std::string first;
  if (!subjects.empty() && !element(elements.front().prefix, first)) {
    return false;
  }
  size_t from = 0;
  // The first element takes all the keywords and later ones are dropped, with the text between
  // copied unchanged. With elements at [10, 50) and [80, 120) in 200 bytes, out is [0, 10), the
  // new element, [50, 80) and [120, 200).
  for (size_t i = 0; i < elements.size(); ++i) {
    out += packet.substr(from, elements[i].begin - from);
    if (i == 0) {
      out += first;
    }
    from = elements[i].end;
  }
  out += packet.substr(from);
  return true;
}

}  // namespace

bool editSubjects(const std::string &packet, const std::vector<std::string> &subjects,
                  std::string &out) {
  // The scan is no XML parser: an edit is kept only when the scan reads the
  // new packet as holding exactly the subjects written.
  std::vector<std::string> check;
  // The scan lists a repeated keyword once, so a list with duplicates such as "Sun", "Sun" reads
  // back shorter and the edit is refused.
  if (editSubjectsUnchecked(packet, subjects, out) && scanSubjects(out, check) &&
      check == subjects) {
    return true;
  }
  // The unchecked edit may have left a whole or partial packet here, which must not reach a caller
  // along with false.
  out.clear();
  return false;
}

}  // namespace qz::interop
