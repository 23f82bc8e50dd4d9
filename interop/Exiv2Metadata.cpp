// The one file that calls Exiv2 (0.27). Exiv2 throws on bad input and
// prints warnings unless muted; both stop here. Images are opened from
// memory and written into memory: the file itself is replaced by the caller.

#include "interop/MetadataAdapter_p.h"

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

std::mutex &xmpMutex() {
  static std::mutex mutex;
  return mutex;
}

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

// Runs body, turning whatever Exiv2 or its XMP toolkit throws into false.
template <typename Body> bool guarded(std::string &error, Body body) {
  try {
    return body();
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
  Exiv2::Image::AutoPtr image;
  bool packet = false;  // the packet as read is at hand
  bool rewritten = false;
};

EmbeddedImage::EmbeddedImage() = default;
EmbeddedImage::~EmbeddedImage() = default;

// The parsed image is kept only on success and the previous one is dropped first, so after a
// failed read rewrite() refuses to run. Because the image refers to bytes, the caller must keep
// that string until rewrite() is done.
bool EmbeddedImage::read(const std::string &bytes, EmbeddedKeywords &out, std::string &error) {
  initializeMetadata();
  parsed_.reset();
  out = EmbeddedKeywords{};
  out.format = formatOf(bytes);
  if (out.format == Format::kNone) {
    error = "not an image format that holds metadata";
    return false;
  }
  auto parsed = std::make_unique<Parsed>();
  const bool ok = guarded(error, [&] {
    parsed->image = openImage(bytes);
    Exiv2::Image *image = parsed->image.get();
    if (image == nullptr) {
      error = "not an image format that holds metadata";
      return false;
    }
    // Reading parses the XMP packet into xmpData; the packet itself is
    // wanted as it was read, not serialised anew from that.
    // (Some formats, TIFF among them, keep only the parsed form.)
    image->readMetadata();
    // Must precede xmpPacket(), which would otherwise serialise xmpData afresh and lose the
    // original packet.
    image->writeXmpFromPacket(true);
    const std::string &packet = image->xmpPacket();
    parsed->packet = !packet.empty();
    if (parsed->packet && image->xmpData().empty()) {
      // A packet that gave no properties either holds none or did not
      // parse; only the second is refused.
      Exiv2::XmpData check;
      if (!decodePacket(packet, check)) {
        error = "its XMP packet cannot be parsed";
        return false;
      }
    }
    // Formats that keep only the parsed form have no packet, so the properties count as well.
    out.hasXMP = parsed->packet || !image->xmpData().empty();
    out.xmp = subjectsOf(image->xmpData());
    const Exiv2::IptcData &iptc = image->iptcData();
    out.hasIPTC = !iptc.empty();
    for (const auto &datum : iptc) {
      if (datum.key() != kKeywordsKey) {
        continue;
      }
      const std::string text = datum.value().toString();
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

// A list that is absent leaves that kind of metadata alone, while an empty list removes its
// keywords. For example, xmp = {"Beach"} with no iptc changes only the XMP subjects.
bool EmbeddedImage::rewrite(const std::optional<std::vector<std::string>> &xmp,
                            const std::optional<std::vector<std::string>> &iptc, std::string &out,
                            std::string &error) {
  out.clear();
  if (!parsed_ || parsed_->rewritten) {
    error = "the image was not read";
    return false;
  }
  // Set before the work starts, so even a failed attempt uses up the image, which may be half
  // edited by then; another try needs a new read().
  parsed_->rewritten = true;
  Exiv2::Image *image = parsed_->image.get();
  return guarded(error, [&] {
    if (xmp) {
      setSubjects(image->xmpData(), *xmp);
      image->writeXmpFromPacket(false);
    } else {
      // Untouched XMP goes back as the packet it was, where that is at
      // hand; else it is serialised from what was parsed.
      image->writeXmpFromPacket(parsed_->packet);
    }
    if (iptc) {
      Exiv2::IptcData &data = image->iptcData();
      // Taken before the declaration is set below, since it decides whether the remaining text
      // needs converting.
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
        // Keywords may repeat in IPTC, so each one becomes its own dataset.
        if (data.add(datum) != 0) {
          error = "the IPTC keywords cannot be written";
          return false;
        }
      }
      // Indexing replaces an existing declaration or adds one. When no datasets remain, none is
      // added, so the declaration never stands alone.
      if (!data.empty()) {
        data[kCharsetKey] = std::string(kUTF8Charset);
      }
    }
    image->writeMetadata();
    // The image's io now holds the complete new file in memory; opening it goes back to the start,
    // so the read covers everything. A short read is refused, leaving out empty.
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
  });
}

// Empty text counts as a sidecar without keywords and succeeds with no subjects.
bool readSidecar(const std::string &xml, std::vector<std::string> &subjects, std::string &error) {
  initializeMetadata();
  subjects.clear();
  return guarded(error, [&] {
    Exiv2::XmpData xmp;
    if (!xml.empty() && !decodePacket(xml, xmp)) {
      error = "the sidecar is not an XMP document that can be parsed";
      return false;
    }
    subjects = subjectsOf(xmp);
    return true;
  });
}

// Starts from the properties decoded from xml and replaces just the subjects, so the other
// properties are carried over. Empty xml starts a new document.
bool writeSidecar(const std::string &xml, const std::vector<std::string> &subjects,
                  std::string &out, std::string &error) {
  initializeMetadata();
  out.clear();
  return guarded(error, [&] {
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
