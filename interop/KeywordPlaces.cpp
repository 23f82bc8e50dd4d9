// Reading and writing keywords at every place: the keyword attribute (read
// only: the handler writes it), the image's XMP and IPTC, the sidecar and
// user.xdg.tags. A write first reads every place it touches: a file that
// cannot be read or is damaged gets nothing written anywhere, and a place
// that cannot be read is left as it is while the others are written.

#include "corefoundation/CFRef.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/FileReplacement.h"
#include "interop/KeywordInterop.h"
#include "interop/KeywordPlaces_p.h"
#include "interop/MetadataAdapter_p.h"
#include "kit/KeywordValue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qz::interop {
namespace {

using Keywords = std::vector<std::string>;

constexpr const char *kXDGTags = "xdg.tags";
constexpr size_t kIPTCKeywordBytes = 64;
constexpr size_t kMaxFileBytes = size_t{1} << 30;

struct Place {
  unsigned bit = 0;
  QZKeywordResult result = kQZKeywordResultOK;
  int errorNumber = 0;
  bool read = false;  // keywords holds what is there
  Keywords keywords;
  Keywords added;
  Keywords removed;
  Keywords refused;
  bool changed = false;
  Keywords next;  // what is written
};

struct File {
  std::string path;
  std::string message;
  unsigned sidecarInstead = 0;
  bool unreadable = false;  // the file itself cannot be read or is damaged
  Place places[kQZKeywordPlaceCount];

  Place &place(unsigned bit) {
    for (unsigned i = 0; i < kQZKeywordPlaceCount; ++i) {
      if (bit == (1u << i)) {
        places[i].bit = bit;
        return places[i];
      }
    }
    return places[0];
  }
  void fail(Place &p, QZKeywordResult result, int error, const std::string &why) {
    p.result = result;
    p.errorNumber = error;
    if (message.empty() && !why.empty()) {
      message = why;
    }
  }
};

std::string sidecarPath(const std::string &path) {
  return path + ".xmp";
}

// NAME.xmp for NAME.EXT; empty when the name has no extension.
std::string shortSidecarPath(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash + 2)) {
    return "";
  }
  return path.substr(0, dot) + ".xmp";
}

std::string lowerExtension(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

Keywords split(const std::string &text, char separator, bool trim) {
  Keywords out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string piece = text.substr(start, end - start);
    if (trim) {
      const size_t first = piece.find_first_not_of(" \t");
      const size_t last = piece.find_last_not_of(" \t");
      piece = first == std::string::npos ? "" : piece.substr(first, last - first + 1);
    }
    if (!piece.empty()) {
      out.push_back(piece);
    }
    start = end + 1;
  }
  return out;
}

bool validUTF8(const std::string &text) {
  const auto decoded = qz::adopt(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
  return decoded.get() != nullptr;
}

// --- reading ---

void readAttribute(File &file) {
  Place &p = file.place(kQZKeywordPlaceAttribute);
  char *value = nullptr;
  size_t length = 0;
  int error = 0;
  const auto state = QZCopyKeywordValue(file.path.c_str(), &value, &length, &error);
  std::string text = value != nullptr ? std::string(value, length) : "";
  std::free(value);
  switch (state) {
  case kQZKeywordValueNone:
    break;
  case kQZKeywordValueText:
    p.keywords = split(text, ';', false);
    break;
  case kQZKeywordValueNotUTF8:
    return file.fail(p, kQZKeywordResultUnparsable, 0, "the keyword attribute is not UTF-8");
  default:
    return file.fail(p, kQZKeywordResultSystemError, error, "");
  }
  p.read = true;
}

void readXDG(File &file) {
  Place &p = file.place(kQZKeywordPlaceXDGTags);
  std::string value;
  while (true) {
    const ssize_t size = QZGetXattr(file.path.c_str(), kXDGTags, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) {
        break;
      }
      if (errno == ENOTSUP) {
        return file.fail(p, kQZKeywordResultNotCarried, ENOTSUP, "");
      }
      return file.fail(p, kQZKeywordResultSystemError, errno, "");
    }
    value.assign(static_cast<size_t>(size), '\0');
    const ssize_t got = QZGetXattr(file.path.c_str(), kXDGTags, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) {
      return file.fail(p, kQZKeywordResultSystemError, errno, "");
    }
  }
  if (!validUTF8(value)) {
    return file.fail(p, kQZKeywordResultUnparsable, 0, "user.xdg.tags is not UTF-8");
  }
  p.keywords = split(value, ',', true);
  p.read = true;
}

// The content of a file that may be missing: nullopt with *error ENOENT
// when it is, or another errno.
std::optional<std::string> readWhole(const std::string &path, QZFileIdentity &identity,
                                     int &error) {
  void *data = nullptr;
  size_t size = 0;
  error = QZReadWholeFile(path.c_str(), kMaxFileBytes, &data, &size, &identity);
  if (error != 0) {
    return std::nullopt;
  }
  std::string bytes(static_cast<const char *>(data), size);
  std::free(data);
  return bytes;
}

struct Sidecar {
  bool exists = false;
  QZFileIdentity identity{};
  std::string xml;
};

// Reads the sidecars of the file: NAME.EXT.xmp (kept in written for a
// later write), then NAME.xmp.
void readSidecars(File &file, Sidecar &written) {
  Place &p = file.place(kQZKeywordPlaceSidecar);
  std::set<std::string> seen;
  const std::string names[] = {sidecarPath(file.path), shortSidecarPath(file.path)};
  for (const auto &name : names) {
    if (name.empty() || name == file.path) {
      continue;
    }
    QZFileIdentity identity{};
    int error = 0;
    const auto xml = readWhole(name, identity, error);
    if (!xml) {
      if (error == ENOENT) {
        continue;
      }
      return file.fail(p, kQZKeywordResultSystemError, error, name + ": cannot be read");
    }
    Keywords subjects;
    std::string why;
    if (!readSidecar(*xml, subjects, why)) {
      return file.fail(p, kQZKeywordResultUnparsable, 0, name + ": " + why);
    }
    if (&name == &names[0]) {
      written.exists = true;
      written.identity = identity;
      written.xml = *xml;
    }
    for (auto &subject : subjects) {
      if (seen.insert(matchKey(subject)).second) {
        p.keywords.push_back(std::move(subject));
      }
    }
  }
  p.read = true;
}

struct Embedded {
  bool loaded = false;
  bool writable = false;  // the file itself may be written into
  Format format = Format::kNone;
  QZFileIdentity identity{};
  std::string bytes;
  EmbeddedImage image;  // parsed from bytes (declared after them: goes first)
};

// Reads the image's own XMP and IPTC into their places.
void readEmbeddedPlaces(File &file, unsigned places, Embedded &embedded) {
  Place &xmp = file.place(kQZKeywordPlaceXMP);
  Place &iptc = file.place(kQZKeywordPlaceIPTC);
  auto failBoth = [&](QZKeywordResult result, int error, const std::string &why) {
    file.unreadable = file.unreadable || result >= kQZKeywordResultUnparsable;
    if (places & kQZKeywordPlaceXMP) {
      file.fail(xmp, result, error, why);
    }
    if (places & kQZKeywordPlaceIPTC) {
      file.fail(iptc, result, error, why);
    }
  };
  if (lowerExtension(file.path) == "xmp") {
    return failBoth(kQZKeywordResultNotCarried, 0, "an XMP sidecar, not an image");
  }
  int error = 0;
  auto bytes = readWhole(file.path, embedded.identity, error);
  if (!bytes) {
    return failBoth(kQZKeywordResultSystemError, error, "");
  }
  embedded.bytes = std::move(*bytes);
  embedded.format = formatOf(embedded.bytes);
  if (embedded.format == Format::kNone) {
    return failBoth(kQZKeywordResultNotCarried, 0, "not an image that holds metadata");
  }
  if (!looksWhole(static_cast<int>(embedded.format), embedded.bytes)) {
    return failBoth(kQZKeywordResultUnparsable, 0, "the file is damaged or truncated");
  }
  EmbeddedKeywords found;
  std::string why;
  if (!embedded.image.read(embedded.bytes, found, why)) {
    return failBoth(kQZKeywordResultUnparsable, 0,
                    found.damaged ? why : "its metadata cannot be parsed: " + why);
  }
  embedded.loaded = true;
  const std::string ext = lowerExtension(file.path);
  switch (embedded.format) {
  case Format::kJPEG:
  case Format::kPNG:
  case Format::kWebP:
    embedded.writable = true;
    break;
  case Format::kTIFF:
    // Raw formats (DNG, NEF, CR2, ...) share the TIFF structure: only a
    // file named as a TIFF is written into.
    embedded.writable = ext == "tif" || ext == "tiff";
    break;
  default:
    embedded.writable = false;
  }
  if ((places & kQZKeywordPlaceXMP) && !found.xmpError.empty()) {
    // The other places of the file are read all the same.
    file.fail(xmp, kQZKeywordResultUnparsable, 0, found.xmpError);
  } else if (places & kQZKeywordPlaceXMP) {
    xmp.keywords = found.xmp;
    xmp.read = true;
  }
  if (places & kQZKeywordPlaceIPTC) {
    if (embedded.format == Format::kWebP) {
      file.fail(iptc, kQZKeywordResultNotCarried, 0, "");
    } else {
      iptc.keywords = found.iptc;
      iptc.read = true;
    }
  }
}

// --- merging ---

template <typename CanHold>
void plan(Place &p, const Keywords &wanted, bool replace, CanHold canHold) {
  std::set<std::string> present;
  for (const auto &k : p.keywords) {
    present.insert(matchKey(k));
  }
  std::set<std::string> taken;
  Keywords next = replace ? Keywords{} : p.keywords;
  for (const auto &k : wanted) {
    const std::string key = matchKey(k);
    if (!taken.insert(key).second) {
      continue;
    }
    if (!canHold(k)) {
      p.refused.push_back(k);
      continue;
    }
    if (replace) {
      next.push_back(k);
      if (!present.count(key)) {
        p.added.push_back(k);
      }
    } else if (!present.count(key)) {
      next.push_back(k);
      p.added.push_back(k);
    }
  }
  if (replace) {
    std::set<std::string> kept;
    for (const auto &k : next) {
      kept.insert(matchKey(k));
    }
    for (const auto &k : p.keywords) {
      if (!kept.count(matchKey(k))) {
        p.removed.push_back(k);
      }
    }
  }
  p.changed = next != p.keywords;
  p.next = std::move(next);
}

// --- reports ---

CFArrayRef makeArray(const Keywords &keywords, bool evenEmpty) {
  if (keywords.empty() && !evenEmpty) {
    return nullptr;
  }
  CFMutableArrayRef array =
      CFArrayCreateMutable(nullptr, static_cast<CFIndex>(keywords.size()), &kCFTypeArrayCallBacks);
  for (const auto &k : keywords) {
    const auto s = qz::makeString(k);
    if (s) {
      CFArrayAppendValue(array, s.get());
    }
  }
  return array;
}

QZKeywordResult fillReport(File &file, unsigned places, QZKeywordReport *report) {
  QZKeywordResult worst = kQZKeywordResultOK;
  int worstError = 0;
  if (report != nullptr) {
    std::memset(report, 0, sizeof *report);
  }
  for (unsigned i = 0; i < kQZKeywordPlaceCount; ++i) {
    const unsigned bit = 1u << i;
    if ((places & bit) == 0) {
      continue;
    }
    Place &p = file.place(bit);
    if (p.result > worst) {
      worst = p.result;
      worstError = p.errorNumber;
    }
    if (report == nullptr) {
      continue;
    }
    QZKeywordPlaceReport &out = report->places[report->count++];
    out.place = bit;
    out.result = p.result;
    out.errorNumber = p.errorNumber;
    out.keywords = p.read ? makeArray(p.keywords, true) : nullptr;
    out.added = makeArray(p.added, false);
    out.removed = makeArray(p.removed, false);
    out.refused = makeArray(p.refused, false);
    out.changed = p.changed;
  }
  if (report != nullptr) {
    report->result = worst;
    report->errorNumber = worstError;
    report->sidecarInstead = file.sidecarInstead;
    report->message = file.message.empty() ? nullptr : ::strdup(file.message.c_str());
  }
  return worst;
}

QZKeywordResult badArgument(QZKeywordReport *report) {
  if (report != nullptr) {
    std::memset(report, 0, sizeof *report);
    report->result = kQZKeywordResultBadArgument;
  }
  return kQZKeywordResultBadArgument;
}

constexpr unsigned kAllPlaces = (1u << kQZKeywordPlaceCount) - 1;

}  // namespace

bool looksWhole(int formatValue, const std::string &bytes) {
  const auto format = static_cast<Format>(formatValue);
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  if (format == Format::kJPEG) {
    // Walk the segments to the first scan, then find the end of the image.
    size_t at = 2;
    while (at + 4 <= n) {
      if (b[at] != 0xFF) {
        return false;
      }
      const unsigned char marker = b[at + 1];
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
        at += 2;
        continue;
      }
      if (marker == 0xD9) {
        return false;  // an end before any scan
      }
      const size_t length = (size_t{b[at + 2]} << 8) | b[at + 3];
      if (marker == 0xDA) {
        for (size_t i = at + 2 + length; i + 1 < n; ++i) {
          if (b[i] == 0xFF && b[i + 1] == 0xD9) {
            return true;
          }
        }
        return false;
      }
      if (length < 2) {
        return false;
      }
      at += 2 + length;
    }
    return false;
  }
  if (format == Format::kPNG) {
    const size_t end = bytes.rfind("IEND");
    return end != std::string::npos && end >= 12 && end + 8 <= n;
  }
  if (format == Format::kWebP) {
    if (n < 12) {
      return false;
    }
    const size_t declared =
        size_t{b[4]} | (size_t{b[5]} << 8) | (size_t{b[6]} << 16) | (size_t{b[7]} << 24);
    return declared + 8 <= n;
  }
  return true;
}

}  // namespace qz::interop

using namespace qz::interop;

namespace {

// Where a write's file replacements go: made at once, or added to a batch
// whose commit makes them.
struct Replacements {
  QZReplacementBatch *batch = nullptr;

  // The replacement of path made (its answer), or added to the batch (the
  // answer of the addition, with slot the entry's index).
  int replace(const std::string &path, const std::string &bytes, const QZFileIdentity *identity,
              std::optional<size_t> &slot) const {
    if (batch == nullptr) {
      return QZReplaceFileKeepingAttributes(path.c_str(), bytes.data(), bytes.size(), identity);
    }
    size_t index = 0;
    const int error =
        QZAddReplacementToBatch(batch, path.c_str(), bytes.data(), bytes.size(), identity, &index);
    if (error == 0) {
      slot = index;
    }
    return error;
  }
};

// One file's write, from the reading of its places to its report.
struct Write {
  File file;
  unsigned reported = 0;  // the places the report lists
  QZKeywordReport *report = nullptr;
  std::optional<size_t> inFile;   // the batch's entry of the file's replacement
  std::optional<size_t> sidecar;  // and of its sidecar's
  bool dry = false;               // worked out, nothing written
};

void failWritten(File &file, std::initializer_list<Place *> places, QZKeywordResult result,
                 int error, const std::string &why) {
  for (Place *p : places) {
    if (p->changed) {
      file.fail(*p, result, error, why);
      p->changed = false;
    }
  }
}

// Reads the places of path, works out what each gets and rewrites what is
// written by replacing a file: the file itself, its sidecar. What is left
// (the outcome of replacements in a batch, user.xdg.tags, the report) is
// finishWrite's.
QZKeywordResult startWrite(const char *path, unsigned places, CFArrayRef keywords, unsigned options,
                           const Replacements &replacements, Write &w) {
  if (path == nullptr || *path == '\0' || keywords == nullptr ||
      (places & ~kAllPlaces & ~kQZKeywordPlaceAttribute) != 0 ||
      (places & kQZKeywordPlaceAttribute) != 0 || places == 0) {
    return kQZKeywordResultBadArgument;
  }
  Keywords wanted;
  for (CFIndex i = 0, n = CFArrayGetCount(keywords); i < n; ++i) {
    const void *value = CFArrayGetValueAtIndex(keywords, i);
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
      return kQZKeywordResultBadArgument;
    }
    bool ok = false;
    std::string text = qz::toUTF8(static_cast<CFStringRef>(value), &ok);
    if (!ok) {
      return kQZKeywordResultBadArgument;
    }
    if (!text.empty()) {
      wanted.push_back(std::move(text));
    }
  }
  const bool replace = (options & kQZKeywordWriteReplace) != 0;
  const bool dry = (options & kQZKeywordWriteDryRun) != 0;

  File &file = w.file;
  file.path = path;
  const unsigned inFile = places & (kQZKeywordPlaceXMP | kQZKeywordPlaceIPTC);
  Embedded embedded;
  w.reported = places;
  if (inFile != 0) {
    readEmbeddedPlaces(file, places, embedded);
    if (embedded.loaded && (!embedded.writable || embedded.identity.links > 1)) {
      // Never written into: what was asked for goes to the sidecar.
      file.sidecarInstead = inFile;
      places = (places & ~inFile) | kQZKeywordPlaceSidecar;
      w.reported |= kQZKeywordPlaceSidecar;
      for (const unsigned bit : {kQZKeywordPlaceXMP, kQZKeywordPlaceIPTC}) {
        if (inFile & bit) {
          file.fail(file.place(bit), kQZKeywordResultNotCarried, 0, "");
        }
      }
    }
  }
  Sidecar sidecar;
  if (places & kQZKeywordPlaceSidecar) {
    readSidecars(file, sidecar);
    // A write compares with NAME.EXT.xmp alone: that is the file written.
    Place &p = file.place(kQZKeywordPlaceSidecar);
    if (p.read) {
      Keywords own;
      std::string why;
      if (sidecar.exists) {
        readSidecar(sidecar.xml, own, why);
      }
      p.keywords = own;
    }
  }
  if (places & kQZKeywordPlaceXDGTags) {
    readXDG(file);
  }
  if (file.unreadable) {
    // The file itself cannot be read: nothing is written anywhere. A place
    // that cannot be read (an XMP packet, a sidecar) is left alone while
    // the others are written.
    return kQZKeywordResultOK;
  }

  auto any = [](const std::string &) { return true; };
  Place &xmp = file.place(kQZKeywordPlaceXMP);
  Place &iptc = file.place(kQZKeywordPlaceIPTC);
  if (xmp.read && (places & kQZKeywordPlaceXMP)) {
    plan(xmp, wanted, replace, any);
  }
  if (iptc.read && (places & kQZKeywordPlaceIPTC)) {
    plan(iptc, wanted, replace, [](const std::string &k) { return k.size() <= kIPTCKeywordBytes; });
  }
  Place &side = file.place(kQZKeywordPlaceSidecar);
  if (side.read && (places & kQZKeywordPlaceSidecar)) {
    plan(side, wanted, replace, any);
  }
  Place &xdg = file.place(kQZKeywordPlaceXDGTags);
  if (xdg.read && (places & kQZKeywordPlaceXDGTags)) {
    plan(xdg, wanted, replace,
         [](const std::string &k) { return k.find(',') == std::string::npos; });
  }
  w.dry = dry;
  if (dry) {
    return kQZKeywordResultOK;
  }

  if (xmp.changed || iptc.changed) {
    std::string out;
    std::string why;
    const std::optional<Keywords> newXMP =
        xmp.changed ? std::optional<Keywords>(xmp.next) : std::nullopt;
    const std::optional<Keywords> newIPTC =
        iptc.changed ? std::optional<Keywords>(iptc.next) : std::nullopt;
    if (!embedded.image.rewrite(newXMP, newIPTC, out, why)) {
      failWritten(file, {&xmp, &iptc}, kQZKeywordResultUnparsable, 0,
                  "its metadata cannot be written: " + why);
    } else if (const int error =
                   replacements.replace(file.path, out, &embedded.identity, w.inFile)) {
      failWritten(file, {&xmp, &iptc}, kQZKeywordResultSystemError, error, "");
    }
  }
  if (side.changed) {
    std::string xml;
    std::string why;
    const std::string name = sidecarPath(path);
    if (!writeSidecar(sidecar.xml, side.next, xml, why)) {
      failWritten(file, {&side}, kQZKeywordResultUnparsable, 0, name + ": " + why);
    } else if (const int error = replacements.replace(
                   name, xml, sidecar.exists ? &sidecar.identity : nullptr, w.sidecar)) {
      failWritten(file, {&side}, kQZKeywordResultSystemError, error, "");
    }
  }
  return kQZKeywordResultOK;
}

// The rest of a write once its replacements are made (errors holds the
// answers of those in a batch): user.xdg.tags (after the file's
// replacement, which would otherwise part the file from it), then the
// report.
QZKeywordResult finishWrite(Write &w, const int *errors) {
  File &file = w.file;
  Place &xmp = file.place(kQZKeywordPlaceXMP);
  Place &iptc = file.place(kQZKeywordPlaceIPTC);
  Place &side = file.place(kQZKeywordPlaceSidecar);
  Place &xdg = file.place(kQZKeywordPlaceXDGTags);
  if (w.inFile && errors[*w.inFile] != 0) {
    failWritten(file, {&xmp, &iptc}, kQZKeywordResultSystemError, errors[*w.inFile], "");
  }
  if (w.sidecar && errors[*w.sidecar] != 0) {
    failWritten(file, {&side}, kQZKeywordResultSystemError, errors[*w.sidecar], "");
  }
  if (xdg.changed && !w.dry) {
    std::string joined;
    for (const auto &k : xdg.next) {
      joined += (joined.empty() ? "" : ",") + k;
    }
    const char *path = file.path.c_str();
    const int rc = joined.empty() ? QZRemoveXattr(path, kXDGTags)
                                  : QZSetXattr(path, kXDGTags, joined.data(), joined.size(), 0);
    if (rc != 0 && !(joined.empty() && errno == ENODATA)) {
      file.fail(xdg, kQZKeywordResultSystemError, errno, "");
      xdg.changed = false;
    }
  }
  return fillReport(file, w.reported, w.report);
}

}  // namespace

struct QZKeywordWriteBatch {
  QZReplacementBatch *replacements = nullptr;
  // The writes waiting, each with the file it writes (device, inode).
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::unique_ptr<Write>>> writes;

  ~QZKeywordWriteBatch() { QZReleaseReplacementBatch(replacements); }

  void commit() {
    std::vector<int> errors(QZReplacementBatchCount(replacements), 0);
    QZCommitReplacementBatch(replacements, errors.data());
    for (auto &[file, write] : writes) {
      finishWrite(*write, errors.data());
    }
    writes.clear();
  }
};

extern "C" {

QZKeywordResult ReadKeywordsFromPlaces(const char *path, unsigned places, QZKeywordReport *report) {
  if (path == nullptr || *path == '\0' || places == 0 || (places & ~kAllPlaces) != 0) {
    return badArgument(report);
  }
  File file;
  file.path = path;
  if (places & kQZKeywordPlaceAttribute) {
    readAttribute(file);
  }
  if (places & (kQZKeywordPlaceXMP | kQZKeywordPlaceIPTC)) {
    Embedded embedded;
    readEmbeddedPlaces(file, places, embedded);
  }
  if (places & kQZKeywordPlaceSidecar) {
    Sidecar sidecar;
    readSidecars(file, sidecar);
  }
  if (places & kQZKeywordPlaceXDGTags) {
    readXDG(file);
  }
  return fillReport(file, places, report);
}

QZKeywordResult WriteKeywordsToPlaces(const char *path, unsigned places, CFArrayRef keywords,
                                      unsigned options, QZKeywordReport *report) {
  Write w;
  w.report = report;
  if (startWrite(path, places, keywords, options, Replacements{}, w) ==
      kQZKeywordResultBadArgument) {
    return badArgument(report);
  }
  return finishWrite(w, nullptr);
}

QZKeywordWriteBatch *CreateKeywordWriteBatch(void) {
  auto *batch = new (std::nothrow) QZKeywordWriteBatch;
  if (batch != nullptr && (batch->replacements = QZCreateReplacementBatch()) == nullptr) {
    delete batch;
    return nullptr;
  }
  return batch;
}

QZKeywordResult AddKeywordWriteToBatch(QZKeywordWriteBatch *batch, const char *path,
                                       unsigned places, CFArrayRef keywords, unsigned options,
                                       QZKeywordReport *report) {
  if (batch == nullptr) {
    return badArgument(report);
  }
  if (report != nullptr) {
    std::memset(report, 0, sizeof *report);
  }
  // A file already waiting in the batch is read again only once that
  // write is made: the batch goes first.
  std::pair<uint64_t, uint64_t> key{0, 0};
  QZFileIdentity identity{};
  if (path != nullptr && QZGetFileIdentity(path, &identity) == 0) {
    key = {identity.device, identity.inode};
    for (const auto &waiting : batch->writes) {
      if (waiting.first == key) {
        batch->commit();
        break;
      }
    }
  }
  auto w = std::make_unique<Write>();
  w->report = report;
  if (startWrite(path, places, keywords, options, Replacements{batch->replacements}, *w) ==
      kQZKeywordResultBadArgument) {
    return badArgument(report);
  }
  batch->writes.emplace_back(key, std::move(w));
  return kQZKeywordResultOK;
}

void CommitKeywordWriteBatch(QZKeywordWriteBatch *batch) {
  if (batch != nullptr) {
    batch->commit();
  }
}

void ReleaseKeywordWriteBatch(QZKeywordWriteBatch *batch) {
  delete batch;
}

void ReleaseKeywordReport(QZKeywordReport *report) {
  if (report == nullptr) {
    return;
  }
  for (unsigned i = 0; i < report->count && i < kQZKeywordPlaceCount; ++i) {
    QZKeywordPlaceReport &p = report->places[i];
    for (CFArrayRef array : {p.keywords, p.added, p.removed, p.refused}) {
      if (array != nullptr) {
        CFRelease(array);
      }
    }
  }
  std::free(report->message);
  std::memset(report, 0, sizeof *report);
}

Boolean MatchKeywords(CFStringRef a, CFStringRef b) {
  if (a == nullptr || b == nullptr) {
    return false;
  }
  bool okA = false;
  bool okB = false;
  const std::string ta = qz::toUTF8(a, &okA);
  const std::string tb = qz::toUTF8(b, &okB);
  return okA && okB && matchKey(ta) == matchKey(tb);
}

char *CopySidecarPathForFile(const char *path) {
  return path == nullptr ? nullptr : ::strdup(sidecarPath(path).c_str());
}

}  // extern "C"
