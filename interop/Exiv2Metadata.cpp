// The one file that calls Exiv2 (0.27). Exiv2 throws on bad input and
// prints warnings unless muted; both stop here. Images are opened from
// memory and written into memory: the file itself is replaced by the caller.

#include "interop/ImageContent_p.h"
#include "interop/MetadataAdapter_p.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <mutex>

namespace qz::interop {
namespace {

// Reads keywords out of images and XMP sidecars held in memory and produces new bytes with the
// keywords replaced. An image goes through two steps on one EmbeddedImage: read() parses it and
// keeps the Exiv2 image, then rewrite() edits that kept image and hands back the whole new file.
// Sidecars need no kept state, since readSidecar and writeSidecar each parse the text they are
// given. The entry points that parse run initializeMetadata() first, and their Exiv2 work runs
// inside guarded(), so a failure comes back as false with a message.
constexpr const char *kSubjectKey = "Xmp.dc.subject";
constexpr const char *kKeywordsKey = "Iptc.Application2.Keywords";
constexpr const char *kCharsetKey = "Iptc.Envelope.CharacterSet";
// The escape sequence ESC % G, which in the IPTC envelope declares that the text is UTF-8.
constexpr const char *kUTF8Charset = "\x1b%G";

// The lock the library hands its XMP toolkit.
std::mutex &xmpMutex() {
  static std::mutex mutex;
  return mutex;
}

// Held around every use of XMP here (parsing an image or a packet,
// serialising one, reading and writing the parsed properties): the
// library's lock alone leaves its namespace registry unguarded (a
// namespace is unregistered and registered anew while another thread
// parses or serialises with it), and a property's key names its namespace
// by a prefix that another image's namespace may take over.
std::mutex &toolkitMutex() {
  static std::mutex mutex;
  return mutex;
}

// One use of XMP: holds the lock, and on leaving forgets the namespaces the
// packets brought, so that each use starts from the library's own (a
// prefix means the same namespace whatever was parsed before, and the
// registry does not grow with every file read).
class ToolkitUse {
public:
  ToolkitUse() : lock_(toolkitMutex()) {}
  ~ToolkitUse() {
    try {
      Exiv2::XmpProperties::unregisterNs();
    } catch (...) {
    }
  }
  ToolkitUse(const ToolkitUse &) = delete;
  ToolkitUse &operator=(const ToolkitUse &) = delete;

private:
  std::lock_guard<std::mutex> lock_;
};

// Exiv2 calls this around its use of the XMP toolkit, with true to enter and false to leave. The
// mutex is not recursive, so nothing here may hold it while calling Exiv2.
void lockXMP(void *, bool lock) {
  if (lock) {
    xmpMutex().lock();
  } else {
    xmpMutex().unlock();
  }
}

// Strict check: truncated sequences, stray continuation bytes, surrogates and values above
// 0x10FFFF all fail. Empty text passes.
bool isUTF8(const std::string &text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms by the smallest value each length may carry. C3 A9 gives (3 << 6) |
    // 0x29 = 0xE9, which passes the two-byte minimum of 0x80; C0 80 gives 0 and fails.
    const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Each Latin-1 byte is its own code point, so it needs at most two bytes of UTF-8, hence the
// reserve. 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1ToUTF8(const std::string &text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// kNone means Exiv2 did not recognise the bytes; a format it recognises but that has no case here
// is kOther, which read() still accepts.
Format formatOfType(int type) {
  switch (type) {
  case Exiv2::ImageType::none:
    return Format::kNone;
  case Exiv2::ImageType::jpeg:
    return Format::kJPEG;
  case Exiv2::ImageType::tiff:
    return Format::kTIFF;
  case Exiv2::ImageType::png:
    return Format::kPNG;
  case Exiv2::ImageType::webp:
    return Format::kWebP;
  default:
    return Format::kOther;
  }
}

std::vector<std::string> subjectsOf(const Exiv2::XmpData &xmp) {
  std::vector<std::string> out;
  for (const auto &datum : xmp) {
    if (datum.key() != kSubjectKey) {
      continue;
    }
    const Exiv2::Value &value = datum.value();
    const long count = value.count();
    // A subject stored as plain text instead of an array is one keyword. Exiv2 counts such a value
    // by its length, so the loop below would repeat the whole text once per byte.
    if (value.typeId() == Exiv2::xmpText) {
      if (count > 0) {
        out.push_back(value.toString());
      }
      continue;
    }
    for (long i = 0; i < count; ++i) {
      out.push_back(value.toString(i));
    }
  }
  return out;
}

// Removes every existing subject entry before adding one bag, so duplicates do not survive. An
// empty list leaves no subject property at all rather than an empty bag.
void setSubjects(Exiv2::XmpData &xmp, const std::vector<std::string> &subjects) {
  for (auto it = xmp.begin(); it != xmp.end();) {
    it = it->key() == kSubjectKey ? xmp.erase(it) : it + 1;
  }
  if (subjects.empty()) {
    return;
  }
  Exiv2::Value::AutoPtr bag = Exiv2::Value::create(Exiv2::xmpBag);
  for (const auto &subject : subjects) {
    // Each read() on an array value appends one item; it does not replace the earlier ones.
    bag->read(subject);
  }
  xmp.add(Exiv2::XmpKey(kSubjectKey), bag.get());
}

bool declaresUTF8(const Exiv2::IptcData &iptc) {
  const auto it = iptc.findKey(Exiv2::IptcKey(kCharsetKey));
  return it != iptc.end() && it->value().toString() == kUTF8Charset;
}

bool decodePacket(const std::string &packet, Exiv2::XmpData &xmp) {
  return Exiv2::XmpParser::decode(xmp, packet) == 0;
}

// Set once memory ran out inside the library: its own locks are not all
// given back on that path (a later call waits for ever on one), so it is
// not entered again in this process.
std::atomic<bool> gLibraryExhausted{false};

// Runs body, turning whatever Exiv2 or its XMP toolkit throws into false.
template <typename Body> bool guarded(std::string &error, Body body) {
  if (gLibraryExhausted.load(std::memory_order_acquire)) {
    error = "out of memory";
    return false;
  }
  try {
    return body();
  } catch (const std::bad_alloc &) {
    gLibraryExhausted.store(true, std::memory_order_release);
    error = "out of memory";
    return false;
  } catch (const Exiv2::AnyError &e) {
    error = e.what();
  } catch (const std::exception &e) {
    error = e.what();
  } catch (...) {
    error = "the metadata cannot be parsed";
  }
  if (error.empty()) {
    error = "the metadata cannot be parsed";
  }
  return false;
}

// Exiv2 reads straight from the caller's memory and copies it only on the first write, so bytes
// must stay alive and unchanged as long as the image is in use.
Exiv2::Image::AutoPtr openImage(const std::string &bytes) {
  return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes.data()),
                                   static_cast<long>(bytes.size()));
}

}  // namespace

void initializeMetadata() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(lockXMP, nullptr);
  });
}

Format formatOf(const std::string &bytes) {
  initializeMetadata();
  // Exiv2 takes sizes as long, so anything larger is refused before the casts.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(LONG_MAX)) {
    return Format::kNone;
  }
  std::string error;
  Format format = Format::kNone;
  guarded(error, [&] {
    format = formatOfType(Exiv2::ImageFactory::getType(
        reinterpret_cast<const Exiv2::byte *>(bytes.data()), static_cast<long>(bytes.size())));
    return true;
  });
  return format;
}

struct EmbeddedImage::Parsed {
  const std::string *bytes = nullptr;
  Exiv2::Image::AutoPtr image;
  std::string packet;     // the XMP packet as read (empty: none at hand)
  bool tolerant = false;  // the toolkit refused it; its keywords were scanned
  bool xmpUnreadable = false;
  std::vector<std::string> xmp;   // dc:subject as read
  std::vector<std::string> iptc;  // 2:25 as stored
  bool rewritten = false;
};

namespace {

// Every XMP property but dc:subject, as key and text, in order.
std::vector<std::pair<std::string, std::string>> otherProperties(const Exiv2::XmpData &xmp) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &datum : xmp) {
    if (datum.key() != kSubjectKey) {
      out.emplace_back(datum.key(), datum.value().toString());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The XMP packet of a parsed image as it was read: JPEG, PNG and WebP keep
// it in the image, TIFF in its XMP tag (and in the parsed data).
std::string packetOf(Exiv2::Image &image) {
  image.writeXmpFromPacket(true);
  std::string packet = image.xmpPacket();
  if (packet.empty()) {
    packet = image.xmpData().xmpPacket();
  }
  if (packet.empty()) {
    const auto it = image.exifData().findKey(Exiv2::ExifKey("Exif.Image.XMLPacket"));
    if (it != image.exifData().end() && it->size() > 0) {
      Exiv2::DataBuf buffer(it->size());
      it->copy(buffer.pData_, Exiv2::invalidByteOrder);
      packet.assign(reinterpret_cast<const char *>(buffer.pData_),
                    static_cast<size_t>(buffer.size_));
    }
  }
  return packet;
}

// The image is written with exactly this packet (none when empty).
void usePacket(Exiv2::Image &image, const std::string &packet) {
  image.clearXmpData();
  image.writeXmpFromPacket(true);
  image.xmpData().setPacket(packet);
  image.xmpData().usePacket(true);
  image.xmpPacket() = packet;
}

std::vector<std::string> iptcKeywordsOf(const Exiv2::IptcData &iptc) {
  std::vector<std::string> out;
  for (const auto &datum : iptc) {
    if (datum.key() == kKeywordsKey) {
      out.push_back(datum.value().toString());
    }
  }
  return out;
}

// What a parsed image holds of XMP: its packet, and dc:subject read by the
// toolkit or, where it refuses the packet, by the tolerant scan. False
// when neither can read the keywords. Holds the toolkit's lock.
struct XMPRead {
  std::string packet;
  bool tolerant = false;
  std::vector<std::string> subjects;
};

bool readXMP(Exiv2::Image &image, XMPRead &out) {
  out.packet = packetOf(image);
  out.subjects = subjectsOf(image.xmpData());
  if (out.packet.empty() || !image.xmpData().empty()) {
    return true;
  }
  // A packet that gave no properties either holds none or did not parse.
  Exiv2::XmpData check;
  if (decodePacket(out.packet, check)) {
    out.subjects = subjectsOf(check);
    return true;
  }
  out.tolerant = true;
  return scanSubjects(out.packet, out.subjects);
}

}  // namespace

EmbeddedImage::EmbeddedImage() = default;
EmbeddedImage::~EmbeddedImage() = default;

bool EmbeddedImage::read(const std::string &bytes, EmbeddedKeywords &out, std::string &error) {
  initializeMetadata();
  parsed_.reset();
  out = EmbeddedKeywords{};
  out.format = formatOf(bytes);
  if (out.format == Format::kNone) {
    error = "not an image format that holds metadata";
    return false;
  }
  if (out.format == Format::kTIFF) {
    // A TIFF whose strips or directories are cut short would lose them in
    // a rewrite; it is refused as damaged, as a truncated JPEG is.
    ImageData data;
    if (!imageDataOf(out.format, bytes, data, error)) {
      out.damaged = true;
      return false;
    }
  }
  auto parsed = std::make_unique<Parsed>();
  parsed->bytes = &bytes;
  const bool ok = guarded(error, [&] {
    const ToolkitUse toolkit;
    parsed->image = openImage(bytes);
    Exiv2::Image *image = parsed->image.get();
    if (image == nullptr) {
      error = "not an image format that holds metadata";
      return false;
    }
    image->readMetadata();
    XMPRead xmp;
    if (!readXMP(*image, xmp)) {
      out.xmpError = "its XMP packet cannot be parsed";
      parsed->xmpUnreadable = true;
      xmp.subjects.clear();
    }
    parsed->packet = xmp.packet;
    parsed->tolerant = xmp.tolerant;
    parsed->xmp = xmp.subjects;
    out.hasXMP = !xmp.packet.empty() || !image->xmpData().empty();
    out.xmp = xmp.subjects;
    const Exiv2::IptcData &iptc = image->iptcData();
    out.hasIPTC = !iptc.empty();
    parsed->iptc = iptcKeywordsOf(iptc);
    for (const auto &text : parsed->iptc) {
      // Text that is not UTF-8, declared so or not, is legacy Latin-1.
      out.iptc.push_back(isUTF8(text) ? text : latin1ToUTF8(text));
    }
    return true;
  });
  if (ok) {
    parsed_ = std::move(parsed);
  }
  return ok;
}

namespace {

// Puts new keywords into a parsed image and serialises it into out.
// Holds the toolkit's lock.
bool writeImage(EmbeddedImage::Parsed &parsed, const std::optional<std::vector<std::string>> &xmp,
                const std::optional<std::vector<std::string>> &iptc, std::string &out,
                std::string &error) {
  Exiv2::Image *image = parsed.image.get();
  if (xmp) {
    std::string packet;
    if (parsed.xmpUnreadable) {
      error = "its XMP packet cannot be parsed";
      return false;
    }
    // The packet is edited as text where it can be, nothing but
    // dc:subject changed: the toolkit would not serialise what it cannot
    // parse, and what it serialises is not always what it read (it adds a
    // "/" to a namespace that ends in neither "/" nor "#", so that readers
    // of that namespace no longer find its properties). Where the toolkit
    // parses the packet, the edit must leave every other property as it
    // was.
    bool edited = !parsed.packet.empty() && editSubjects(parsed.packet, *xmp, packet);
    if (edited && !parsed.tolerant) {
      Exiv2::XmpData before;
      Exiv2::XmpData after;
      edited = decodePacket(parsed.packet, before) && decodePacket(packet, after) &&
               otherProperties(before) == otherProperties(after) && subjectsOf(after) == *xmp;
    }
    if (parsed.tolerant && !edited) {
      error = "its XMP packet cannot be parsed and its keywords cannot be edited in it";
      return false;
    }
    if (!edited) {
      // Parsed again now: the namespace registry is the process's, and
      // other images may have changed it since this one was read.
      Exiv2::XmpData data;
      if (!parsed.packet.empty()) {
        if (!decodePacket(parsed.packet, data)) {
          error = "its XMP packet cannot be parsed";
          return false;
        }
      } else {
        data = image->xmpData();
      }
      setSubjects(data, *xmp);
      if (!data.empty() && Exiv2::XmpParser::encode(packet, data,
                                                    Exiv2::XmpParser::useCompactFormat |
                                                        Exiv2::XmpParser::omitAllFormatting) != 0) {
        error = "its new XMP packet cannot be made";
        return false;
      }
    }
    usePacket(*image, packet);
  } else if (!parsed.packet.empty()) {
    // Untouched XMP goes back as the packet it was.
    usePacket(*image, parsed.packet);
  } else {
    image->writeXmpFromPacket(false);
  }
  if (iptc) {
    Exiv2::IptcData &data = image->iptcData();
    const bool wasUTF8 = declaresUTF8(data);
    for (auto it = data.begin(); it != data.end();) {
      it = it->key() == kKeywordsKey ? data.erase(it) : it + 1;
    }
    if (!wasUTF8) {
      // Legacy text moves to UTF-8 with the declaration.
      for (auto &datum : data) {
        if (datum.typeId() == Exiv2::string) {
          const std::string text = datum.value().toString();
          if (!isUTF8(text)) {
            datum.setValue(latin1ToUTF8(text));
          }
        }
      }
    }
    for (const auto &keyword : *iptc) {
      Exiv2::Iptcdatum datum{Exiv2::IptcKey(kKeywordsKey)};
      datum.setValue(keyword);
      if (data.add(datum) != 0) {
        error = "the IPTC keywords cannot be written";
        return false;
      }
    }
    if (!data.empty()) {
      data[kCharsetKey] = std::string(kUTF8Charset);
    }
  }
  image->writeMetadata();
  Exiv2::BasicIo &io = image->io();
  if (io.open() != 0) {
    error = "the new metadata cannot be read back";
    return false;
  }
  const long size = io.size();
  Exiv2::DataBuf buffer = io.read(size);
  io.close();
  if (buffer.size_ != size) {
    error = "the new metadata cannot be read back";
    return false;
  }
  out.assign(reinterpret_cast<const char *>(buffer.pData_), static_cast<size_t>(buffer.size_));
  return true;
}

// The new bytes read back: they hold the keywords each place was given
// (or had), and the old image data.
bool checkRewrite(const EmbeddedImage::Parsed &parsed, Format format,
                  const std::optional<std::vector<std::string>> &xmp,
                  const std::optional<std::vector<std::string>> &iptc, const std::string &out,
                  std::string &error) {
  XMPRead readBack;
  std::vector<std::string> iptcBack;
  bool xmpRead = false;
  const bool parsedBack = guarded(error, [&] {
    const ToolkitUse toolkit;
    Exiv2::Image::AutoPtr image = openImage(out);
    if (image.get() == nullptr) {
      error = "the new file is not an image";
      return false;
    }
    image->readMetadata();
    xmpRead = readXMP(*image, readBack);
    iptcBack = iptcKeywordsOf(image->iptcData());
    return true;
  });
  if (!parsedBack) {
    error = "the new file cannot be read back: " + error;
    return false;
  }
  if (xmp ? (!xmpRead || readBack.subjects != *xmp)
          : (parsed.xmpUnreadable ? readBack.packet != parsed.packet
                                  : (!xmpRead || readBack.subjects != parsed.xmp))) {
    error = "the new file would not hold the XMP keywords written";
    return false;
  }
  if (iptcBack != (iptc ? *iptc : parsed.iptc)) {
    error = "the new file would not hold the IPTC keywords written";
    return false;
  }
  ImageData before;
  ImageData after;
  if (!imageDataOf(format, *parsed.bytes, before, error)) {
    return false;
  }
  if (!imageDataOf(format, out, after, error) || !sameImageData(before, after)) {
    error = "the rewrite would not keep the image data";
    return false;
  }
  return true;
}

}  // namespace

bool EmbeddedImage::rewrite(const std::optional<std::vector<std::string>> &xmp,
                            const std::optional<std::vector<std::string>> &iptc, std::string &out,
                            std::string &error) {
  out.clear();
  if (!parsed_ || parsed_->rewritten) {
    error = "the image was not read";
    return false;
  }
  parsed_->rewritten = true;
  const Format format = formatOf(*parsed_->bytes);
  std::string bytes;
  const bool written = guarded(error, [&] {
    const ToolkitUse toolkit;
    return writeImage(*parsed_, xmp, iptc, bytes, error);
  });
  if (!written) {
    return false;
  }
  if (iptc) {
    refreshIPTCDigest(format, *parsed_->bytes, bytes);
  }
  if (!checkRewrite(*parsed_, format, xmp, iptc, bytes, error)) {
    return false;
  }
  out = std::move(bytes);
  return true;
}

bool readSidecar(const std::string &xml, std::vector<std::string> &subjects, std::string &error) {
  initializeMetadata();
  subjects.clear();
  return guarded(error, [&] {
    const ToolkitUse toolkit;
    Exiv2::XmpData xmp;
    if (!xml.empty() && !decodePacket(xml, xmp)) {
      error = "the sidecar is not an XMP document that can be parsed";
      return false;
    }
    subjects = subjectsOf(xmp);
    return true;
  });
}

bool writeSidecar(const std::string &xml, const std::vector<std::string> &subjects,
                  std::string &out, std::string &error) {
  initializeMetadata();
  out.clear();
  return guarded(error, [&] {
    const ToolkitUse toolkit;
    Exiv2::XmpData xmp;
    if (!xml.empty() && !decodePacket(xml, xmp)) {
      error = "the sidecar is not an XMP document that can be parsed";
      return false;
    }
    setSubjects(xmp, subjects);
    if (Exiv2::XmpParser::encode(out, xmp, Exiv2::XmpParser::useCompactFormat) != 0) {
      error = "the sidecar cannot be written as XMP";
      return false;
    }
    return true;
  });
}

}  // namespace qz::interop
