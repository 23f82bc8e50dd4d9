// Reading and writing keywords at every place: the keyword attribute (read
// only: the handler writes it), the image's XMP and IPTC, the sidecar and
// user.xdg.tags. A write first reads every place it touches: a file that
// cannot be read or is damaged gets nothing written anywhere, and a place
// that cannot be read is left as it is while the others are written.

#include "corefoundation/CFRef.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/FileReplacement.h"
#include "foundation/ItemLock.h"
#include "interop/JpegSegments_p.h"
#include "interop/KeywordInterop.h"
#include "interop/KeywordPlaces_p.h"
#include "interop/MetadataAdapter_p.h"
#include "kit/KeywordValue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qz::interop {
namespace {

using Keywords = std::vector<std::string>;

constexpr const char *kXDGTags = "xdg.tags";
// Counted in bytes of UTF-8, not in characters: 32 two-byte letters just fit, and a 33rd makes
// plan refuse the keyword for IPTC.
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
  Keywords kept;  // with replace: not the attribute's to remove
  bool changed = false;
  Keywords next;        // what is written
  std::string message;  // why it failed or was not written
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
    if (p.message.empty()) {
      p.message = why;
    }
    if (message.empty() && !why.empty()) {
      message = why;
    }
  }
  // A place not written, with why, which is the place's alone.
  void skip(Place &p, QZKeywordResult result, const std::string &why) {
    p.result = result;
    p.errorNumber = 0;
    p.message = why;
  }
};

// The suffix goes after the whole name, so photo.jpg and photo.png get sidecars of their own,
// photo.jpg.xmp and photo.png.xmp.
std::string sidecarPath(const std::string &path) {
  return path + ".xmp";
}

// NAME.xmp for NAME.EXT; empty when the name has no extension.
std::string shortSidecarPath(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must come at least two past the slash, so that a name is left before it. In /a/.hidden
  // the slash is at 2 and the dot at 3, less than 4, so there is no short name; in /a/b.jpg the
  // dot is at 4 and the answer is /a/b.xmp.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash + 2)) {
    return "";
  }
  return path.substr(0, dot) + ".xmp";
}

std::string lowerExtension(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: /a.b/c has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  std::string ext = path.substr(dot + 1);
  // Taking each char as unsigned matters for bytes above 0x7F: std::tolower is undefined for
  // negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The pieces of text between separators; with asRead, each in its place
// form, and those left empty dropped.
Keywords split(const std::string &text, char separator, bool asRead) {
  Keywords out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string piece = text.substr(start, end - start);
    if (asRead) {
      piece = placeForm(piece);
    }
    if (!piece.empty()) {
      out.push_back(std::move(piece));
    }
    start = end + 1;
  }
  return out;
}

// The keywords of a place as read: each in its place form, the empty ones
// dropped, and each key once (the first form found).
Keywords asRead(const Keywords &found) {
  Keywords out;
  out.reserve(found.size());
  std::unordered_set<std::string> seen;
  for (const auto &k : found) {
    std::string form = placeForm(k);
    if (!form.empty() && seen.insert(matchKey(form)).second) {
      out.push_back(std::move(form));
    }
  }
  return out;
}

// Lets CoreFoundation decode the bytes and keeps only whether it could.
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
  // Copied by length, not up to a NUL, and before the buffer is freed.
  std::string text = value != nullptr ? std::string(value, length) : "";
  std::free(value);
  switch (state) {
  // No attribute is an ordinary empty list: read still becomes true below. The failing cases
  // return before that, which leaves read false.
  case kQZKeywordValueNone:
    break;
  case kQZKeywordValueText:
    // Not trimmed, unlike user.xdg.tags: spaces beside a ';' stay part of the keyword.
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
  p.keywords = asRead(split(value, ',', true));
  p.read = true;
}

// The content of a file that may be missing: nullopt with *error ENOENT
// when it is, or another errno.
std::optional<std::string> readWhole(const std::string &path, QZFileIdentity &identity,
                                     int &error) {
  void *data = nullptr;
  size_t size = 0;
  // identity is filled from the same read as the bytes, and a write later hands it to the
  // replacement along with the new content.
  error = QZReadWholeFile(path.c_str(), kMaxFileBytes, &data, &size, &identity);
  if (error != 0) {
    return std::nullopt;
  }
  std::string bytes(static_cast<const char *>(data), size);
  std::free(data);
  return bytes;
}

// --- sidecars ---

// Raw camera formats by extension: the file of a pair that NAME.xmp
// belongs to, and never written into.
constexpr const char *kRawExtensions[] = {"3fr", "ari", "arw", "bay", "cr2", "cr3", "crw", "dcr",
                                          "dng", "erf", "fff", "iiq", "k25", "kdc", "mef", "mos",
                                          "mrw", "nef", "nrw", "orf", "ori", "pef", "raf", "raw",
                                          "rw2", "rwl", "sr2", "srf", "srw", "x3f"};
// The other image formats a stem's files are looked for under.
constexpr const char *kImageExtensions[] = {"jpg",  "jpeg", "jpe",  "png", "tif", "tiff", "webp",
                                            "heic", "heif", "avif", "jxl", "gif", "bmp",  "psd"};

bool isRawExtension(const std::string &ext) {
  return std::any_of(std::begin(kRawExtensions), std::end(kRawExtensions),
                     [&](const char *raw) { return ext == raw; });
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

bool endsWithXMP(const std::string &name) {
  if (name.size() <= 4 || name[name.size() - 4] != '.') {
    return false;
  }
  std::string ext = name.substr(name.size() - 3);
  return upper(ext) == "XMP";
}

std::string folderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether NAME.xmp belongs to path (NAME.EXT): path is the only image of
// that stem in its folder, or the only raw file among several.
bool ownsShortSidecar(const std::string &path) {
  const std::string shortName = shortSidecarPath(path);
  if (shortName.empty()) {
    return false;
  }
  const std::string stem = shortName.substr(0, shortName.size() - 4);
  struct stat self {};
  if (::lstat(path.c_str(), &self) != 0) {
    return false;
  }
  const bool selfRaw = isRawExtension(lowerExtension(path));
  bool otherRaw = false;
  bool otherImage = false;
  auto look = [&](const char *ext, bool raw) {
    for (const std::string &variant : {std::string(ext), upper(ext)}) {
      const std::string candidate = stem + "." + variant;
      struct stat st {};
      if (candidate == path || ::lstat(candidate.c_str(), &st) != 0 ||
          (st.st_dev == self.st_dev && st.st_ino == self.st_ino) || S_ISDIR(st.st_mode)) {
        continue;
      }
      (raw ? otherRaw : otherImage) = true;
      return;
    }
  };
  for (const char *ext : kRawExtensions) {
    look(ext, true);
  }
  if (selfRaw) {
    return !otherRaw;
  }
  for (const char *ext : kImageExtensions) {
    look(ext, false);
  }
  return !otherRaw && !otherImage;
}

// Whether the sidecars in folder are named NAME.xmp (every one that names
// a file's stem does, none is NAME.EXT.xmp). A folder is looked through
// again once it changed; the sidecars made by this process follow what it
// found, and keep the answer (noteSidecarMade).
struct FolderNames {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool shortNames = false;
};
std::mutex gFoldersMutex;
std::map<std::pair<uint64_t, uint64_t>, FolderNames> gFolders;
constexpr size_t kFoldersKept = 1024;

bool scanUsesShortNames(const std::string &folder) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return false;
  }
  std::set<std::string> names;
  std::set<std::string> stems;
  std::vector<std::string> sidecars;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (endsWithXMP(name)) {
      sidecars.push_back(name.substr(0, name.size() - 4));
      continue;
    }
    names.insert(name);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      stems.insert(name.substr(0, dot));
    }
  }
  ::closedir(dir);
  size_t longNames = 0;
  size_t shortNames = 0;
  for (const auto &stem : sidecars) {
    if (names.count(stem) != 0) {
      ++longNames;
    } else if (stems.count(stem) != 0) {
      ++shortNames;
    }
  }
  return shortNames > 0 && longNames == 0;
}

bool folderUsesShortNames(const std::string &folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return false;
  }
  const std::pair<uint64_t, uint64_t> key{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> lock(gFoldersMutex);
    const auto it = gFolders.find(key);
    if (it != gFolders.end() && it->second.seconds == st.st_mtim.tv_sec &&
        it->second.nanoseconds == st.st_mtim.tv_nsec) {
      return it->second.shortNames;
    }
  }
  const bool shortNames = scanUsesShortNames(folder);
  std::lock_guard<std::mutex> lock(gFoldersMutex);
  if (gFolders.size() >= kFoldersKept) {
    gFolders.clear();
  }
  gFolders[key] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, shortNames};
  return shortNames;
}

// After a new sidecar named as folderUsesShortNames said: the folder's
// answer stands for its new time, without looking through it again.
void noteSidecarMade(const std::string &folder, bool shortNames) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(gFoldersMutex);
  const auto it = gFolders.find({st.st_dev, st.st_ino});
  if (it != gFolders.end() && it->second.shortNames == shortNames) {
    it->second.seconds = st.st_mtim.tv_sec;
    it->second.nanoseconds = st.st_mtim.tv_nsec;
  }
}

// The name of a new sidecar for path: NAME.xmp where the folder's sidecars
// are so named and that name is path's own, else NAME.EXT.xmp.
std::string newSidecarPath(const std::string &path, bool &shortName) {
  shortName = !shortSidecarPath(path).empty() && folderUsesShortNames(folderOf(path)) &&
              ownsShortSidecar(path);
  return shortName ? shortSidecarPath(path) : sidecarPath(path);
}

const char *kindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}

// Whether a sidecar's text is an XMP packet: empty, or naming the XMP or
// RDF namespace. Any other document (an XML file of another kind) parses
// as a packet without properties, and must not be taken for one.
bool looksLikeXMP(const std::string &xml) {
  if (xml.find_first_not_of(" \t\r\n") == std::string::npos) {
    return true;
  }
  return xml.find("adobe:ns:meta/") != std::string::npos ||
         xml.find("http://www.w3.org/1999/02/22-rdf-syntax-ns#") != std::string::npos;
}

// One sidecar file of a photo, as read.
struct SidecarFile {
  std::string path;
  bool regular = false;      // a regular file was read: identity holds it
  bool throughLink = false;  // a link of the caller's: replaced by a file of its own
  uint64_t linkDevice = 0;
  uint64_t linkInode = 0;
  QZFileIdentity identity{};
  std::string xml;
  Keywords keywords;
  Place plan;                  // what a write makes of it
  std::optional<size_t> slot;  // its replacement's entry in a batch
};

// The sidecars of one photo: those that exist (NAME.EXT.xmp first), or the
// name a new one gets.
struct Sidecars {
  std::vector<SidecarFile> files;
  std::string fresh;
  bool freshShort = false;  // fresh is NAME.xmp
  std::optional<size_t> freshSlot;
  bool freshMade = false;
};

// Opens the sidecar at name into out: false (the place failed) when what is
// there cannot be a sidecar; true with out.path empty when nothing is there.
bool openSidecar(File &file, Place &p, const std::string &name, SidecarFile &out) {
  auto refuse = [&](QZKeywordResult result, int error, const std::string &why) {
    file.fail(p, result, error, "the sidecar " + name + " " + why);
    return false;
  };
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return true;
    }
    file.fail(p, kQZKeywordResultSystemError, errno, "");
    return false;
  }
  out.path = name;
  if (S_ISLNK(st.st_mode)) {
    // Never written through: only the caller's own link is followed, and
    // a write replaces the link itself.
    if (st.st_uid != ::geteuid()) {
      return refuse(kQZKeywordResultSystemError, ELOOP,
                    "is a symbolic link that another user owns: not followed");
    }
    out.throughLink = true;
    out.linkDevice = st.st_dev;
    out.linkInode = st.st_ino;
    if (::stat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return true;  // a dangling link of the caller's: an empty sidecar
      }
      file.fail(p, kQZKeywordResultSystemError, errno, "");
      return false;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(kQZKeywordResultSystemError, S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                  std::string("is ") + kindOf(st.st_mode) + ", not an XMP file");
  }
  int error = 0;
  auto xml = readWhole(name, out.identity, error);
  if (!xml) {
    file.fail(p, kQZKeywordResultSystemError, error, "");
    return false;
  }
  if (out.identity.device != st.st_dev || out.identity.inode != st.st_ino) {
    return refuse(kQZKeywordResultSystemError, ESTALE, "was replaced while it was read");
  }
  out.regular = true;
  if (!looksLikeXMP(*xml)) {
    return refuse(kQZKeywordResultUnparsable, 0, "is not an XMP packet");
  }
  std::string why;
  if (!readSidecar(*xml, out.keywords, why)) {
    return refuse(kQZKeywordResultUnparsable, 0, "cannot be parsed: " + why);
  }
  out.keywords = asRead(out.keywords);
  out.xml = std::move(*xml);
  return true;
}

// Reads the sidecars of the file: its NAME.EXT.xmp, and the NAME.xmp it
// owns; the place holds the keywords of both, each once.
void readSidecars(File &file, Sidecars &found) {
  Place &p = file.place(kQZKeywordPlaceSidecar);
  if (endsWithXMP(file.path)) {
    return file.skip(p, kQZKeywordResultNotCarried, "an XMP sidecar, not an image");
  }
  SidecarFile own;
  if (!openSidecar(file, p, sidecarPath(file.path), own)) {
    return;
  }
  if (!own.path.empty()) {
    found.files.push_back(std::move(own));
  }
  const std::string shortName = shortSidecarPath(file.path);
  struct stat st {};
  if (!shortName.empty() && ::lstat(shortName.c_str(), &st) == 0 && ownsShortSidecar(file.path)) {
    SidecarFile other;
    if (!openSidecar(file, p, shortName, other)) {
      return;
    }
    if (!other.path.empty()) {
      found.files.push_back(std::move(other));
    }
  }
  std::set<std::string> seen;
  for (const auto &sidecar : found.files) {
    for (const auto &subject : sidecar.keywords) {
      if (seen.insert(matchKey(subject)).second) {
        p.keywords.push_back(subject);
      }
    }
  }
  p.read = true;
}

struct Embedded {
  // Set only after the metadata was parsed. startWrite looks at it before writable and identity,
  // which mean nothing otherwise.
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
    xmp.keywords = asRead(found.xmp);
    xmp.read = true;
  }
  if (places & kQZKeywordPlaceIPTC) {
    if (embedded.format == Format::kWebP) {
      file.fail(iptc, kQZKeywordResultNotCarried, 0, "");
    } else {
      iptc.keywords = asRead(found.iptc);
      iptc.read = true;
    }
  }
}

// --- merging ---

// What the place gets: wanted added to what it holds, or with replace
// wanted alone, in both cases each keyword once and none that canHold
// refuses (unless the place holds it already). Replace still keeps what
// the keyword attribute could not store: such a keyword was never the
// attribute's to take away. Linear in the keywords (a set of keys).
template <typename CanHold>
void plan(Place &p, const Keywords &wanted, bool replace, CanHold canHold) {
  std::unordered_map<std::string, size_t> present;
  present.reserve(p.keywords.size());
  for (size_t i = 0; i < p.keywords.size(); ++i) {
    present.emplace(matchKey(p.keywords[i]), i);
  }
  std::unordered_set<std::string> taken;
  taken.reserve(wanted.size());
  Keywords next = replace ? Keywords{} : p.keywords;
  for (const auto &k : wanted) {
    const std::string key = matchKey(k);
    if (!taken.insert(key).second) {
      continue;
    }
    const auto there = present.find(key);
    if (there != present.end()) {
      if (replace) {
        // Written as wanted where the place can hold that form; else as
        // it is there.
        next.push_back(canHold(k) ? k : p.keywords[there->second]);
      }
      continue;
    }
    if (!canHold(k)) {
      p.refused.push_back(k);
      continue;
    }
    next.push_back(k);
    p.added.push_back(k);
  }
  if (replace) {
    for (const auto &k : p.keywords) {
      if (taken.count(matchKey(k)) != 0) {
        continue;
      }
      if (!storableInAttribute(k)) {
        next.push_back(k);
        p.kept.push_back(k);
      } else {
        p.removed.push_back(k);
      }
    }
  }
  p.changed = next != p.keywords;
  p.next = std::move(next);
}

// --- reports ---

CFArrayRef makeArray(const Keywords &keywords, bool evenEmpty) {
  // With evenEmpty an empty list becomes an empty array, which lets a report tell a place with no
  // keywords from one that was not read (null).
  if (keywords.empty() && !evenEmpty) {
    return nullptr;
  }
  CFMutableArrayRef array =
      CFArrayCreateMutable(nullptr, static_cast<CFIndex>(keywords.size()), &kCFTypeArrayCallBacks);
  for (const auto &k : keywords) {
    const auto s = qz::makeString(k);
    if (s) {
      // The array retains the string, so it outlives s. The array itself belongs to the caller and
      // is released by ReleaseKeywordReport.
      CFArrayAppendValue(array, s.get());
    }
  }
  return array;
}

// Empties a report, keeping the size its caller gave.
void resetReport(QZKeywordReport *report) {
  if (report != nullptr) {
    const size_t size = report->size;
    std::memset(report, 0, sizeof *report);
    report->size = size;
  }
}

// Whether a caller's report can be filled: none at all, or one at least
// as large as this release's struct.
bool reportFits(const QZKeywordReport *report) {
  if (report != nullptr && report->size < sizeof *report) {
    errno = EINVAL;
    return false;
  }
  return true;
}

QZKeywordResult fillReport(File &file, unsigned places, QZKeywordReport *report) {
  QZKeywordResult worst = kQZKeywordResultOK;
  int worstError = 0;
  resetReport(report);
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
    out.kept = makeArray(p.kept, false);
    out.changed = p.changed;
    out.message = p.message.empty() ? nullptr : ::strdup(p.message.c_str());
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
    resetReport(report);
    report->result = kQZKeywordResultBadArgument;
  }
  return kQZKeywordResultBadArgument;
}

// One bit for each place, from bit 0 up: a count of 5, for example, would give 31.
constexpr unsigned kAllPlaces = (1u << kQZKeywordPlaceCount) - 1;

}  // namespace

bool looksWhole(int formatValue, const std::string &bytes) {
  const auto format = static_cast<Format>(formatValue);
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  if (format == Format::kJPEG) {
    return jpegLooksWhole(bytes);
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
    // Only an entry that was accepted gets a slot. Without a batch slot stays empty, and
    // finishWrite then looks up no error for it.
    if (error == 0) {
      slot = index;
    }
    return error;
  }
};

// One file's write, from the reading of its places to its report.
struct Write {
  // Held from the reading of the file's places to its last write: every
  // other writer of the file's keywords (tagging, another export, in any
  // process) waits for this one, and none writes between the reading and
  // the replacement that is based on it.
  qz::ItemLock lock;
  File file;
  unsigned reported = 0;  // the places the report lists
  QZKeywordReport *report = nullptr;
  std::optional<size_t> inFile;  // the batch's entry of the file's replacement
  Sidecars sidecars;             // read, and what their writes became
  bool dry = false;              // worked out, nothing written
};

// One replacement can carry both XMP and IPTC, so both fail with it, but a place that had nothing
// to write keeps its result. Clearing changed keeps the report from claiming a write that was not
// made.
void failWritten(File &file, std::initializer_list<Place *> places, QZKeywordResult result,
                 int error, const std::string &why) {
  for (Place *p : places) {
    if (p->changed) {
      file.fail(*p, result, error, why);
      p->changed = false;
    }
  }
}

bool inGroup(gid_t gid) {
  if (gid == ::getegid()) {
    return true;
  }
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group *found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// Why a rewrite of a file the caller may write could not keep its owner
// or group (only root gives a file to another user, or to a group it is not
// in); empty when it could, or when the caller may not write it at all
// (which the replacement reports).
std::string ownershipLost(const std::string &path) {
  if (::geteuid() == 0) {
    return "";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 ||
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return "";
  }
  if (st.st_uid != ::geteuid()) {
    return "it belongs to another user, whom a rewritten file could not keep as its owner";
  }
  if (!inGroup(st.st_gid)) {
    return "its group " + groupName(st.st_gid) +
           " could not be kept by a rewritten file, as you are not a member of it";
  }
  return "";
}

// The keywords into each of the photo's sidecars (or a new one), and the
// sidecar place's report made of them all.
void planSidecars(const std::string &path, Place &side, Sidecars &sidecars, const Keywords &wanted,
                  bool replace) {
  auto any = [](const std::string &) { return true; };
  if (sidecars.files.empty()) {
    side.keywords.clear();
    plan(side, wanted, replace, any);
    if (side.changed) {
      sidecars.fresh = newSidecarPath(path, sidecars.freshShort);
    }
    return;
  }
  std::set<std::string> added;
  std::set<std::string> removed;
  std::set<std::string> kept;
  side.changed = false;
  for (auto &sidecar : sidecars.files) {
    sidecar.plan.keywords = sidecar.keywords;
    plan(sidecar.plan, wanted, replace, any);
    for (const auto &k : sidecar.plan.added) {
      if (added.insert(matchKey(k)).second) {
        side.added.push_back(k);
      }
    }
    for (const auto &k : sidecar.plan.removed) {
      if (removed.insert(matchKey(k)).second) {
        side.removed.push_back(k);
      }
    }
    for (const auto &k : sidecar.plan.kept) {
      if (kept.insert(matchKey(k)).second) {
        side.kept.push_back(k);
      }
    }
    side.changed = side.changed || sidecar.plan.changed;
    if (sidecar.throughLink && sidecar.plan.changed && side.message.empty()) {
      side.message = "the sidecar " + sidecar.path +
                     " is a symbolic link of yours: it is replaced by a sidecar of its own, "
                     "what it leads to is left as it is";
    }
  }
}

// Writes each sidecar that changes: through replacements, the caller's own
// link replaced by a file of its own (never the file it leads to).
void writeSidecars(File &file, Place &side, Sidecars &sidecars, const Replacements &replacements) {
  auto writeOne = [&](const std::string &name, const std::string &before, const Keywords &next,
                      const QZFileIdentity *identity, std::optional<size_t> &slot) {
    std::string xml;
    std::string why;
    if (!writeSidecar(before, next, xml, why)) {
      failWritten(file, {&side}, kQZKeywordResultUnparsable, 0, name + ": " + why);
      return false;
    }
    if (const int error = replacements.replace(name, xml, identity, slot)) {
      failWritten(file, {&side}, kQZKeywordResultSystemError, error, "");
      return false;
    }
    return true;
  };
  if (sidecars.files.empty()) {
    if (side.changed) {
      sidecars.freshMade = writeOne(sidecars.fresh, "", side.next, nullptr, sidecars.freshSlot);
    }
    return;
  }
  for (auto &sidecar : sidecars.files) {
    if (!sidecar.plan.changed || !side.changed) {
      continue;
    }
    if (sidecar.throughLink) {
      struct stat st {};
      if (::lstat(sidecar.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
          st.st_dev != sidecar.linkDevice || st.st_ino != sidecar.linkInode) {
        failWritten(file, {&side}, kQZKeywordResultSystemError, ESTALE,
                    "the sidecar " + sidecar.path + " was changed meanwhile");
        return;
      }
      if (::unlink(sidecar.path.c_str()) != 0) {
        const int error = errno;
        failWritten(file, {&side}, kQZKeywordResultSystemError, error, "");
        return;
      }
      if (!writeOne(sidecar.path, sidecar.xml, sidecar.plan.next, nullptr, sidecar.slot)) {
        return;
      }
      continue;
    }
    if (!writeOne(sidecar.path, sidecar.xml, sidecar.plan.next, &sidecar.identity, sidecar.slot)) {
      return;
    }
  }
}

// Reads the places of path, works out what each gets and rewrites what is
// written by replacing a file: the file itself, its sidecars. What is left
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
    std::string text = placeForm(qz::toUTF8(static_cast<CFStringRef>(value), &ok));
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
  if (!dry) {
    w.lock = qz::ItemLock::path(path);
    if (!w.lock) {
      const int error = errno;
      w.reported = places;
      for (unsigned i = 0; i < kQZKeywordPlaceCount; ++i) {
        if (places & (1u << i)) {
          file.fail(file.place(1u << i), kQZKeywordResultSystemError, error,
                    error == EBUSY ? "its keywords are being edited by another program" : "");
        }
      }
      return kQZKeywordResultOK;
    }
    QZRemoveStaleTemporariesBeside(path);
  }
  const unsigned inFile = places & (kQZKeywordPlaceXMP | kQZKeywordPlaceIPTC);
  Embedded embedded;
  w.reported = places;
  Place &xmp = file.place(kQZKeywordPlaceXMP);
  Place &iptc = file.place(kQZKeywordPlaceIPTC);
  Place &side = file.place(kQZKeywordPlaceSidecar);
  Place &xdg = file.place(kQZKeywordPlaceXDGTags);
  Sidecars &sidecars = w.sidecars;
  // What was asked for the file itself goes to the sidecar, with why.
  auto divert = [&](const std::string &why) {
    file.sidecarInstead = inFile;
    places = (places & ~inFile) | kQZKeywordPlaceSidecar;
    w.reported |= kQZKeywordPlaceSidecar;
    for (Place *p : {&xmp, &iptc}) {
      if (inFile & p->bit) {
        p->added.clear();
        p->removed.clear();
        p->refused.clear();
        p->kept.clear();
        p->changed = false;
        file.skip(*p, kQZKeywordResultNotCarried, why);
      }
    }
  };
  if (inFile != 0) {
    readEmbeddedPlaces(file, places, embedded);
    if (embedded.loaded) {
      std::string why;
      if (!embedded.writable) {
        why = "a raw or read-only format";
      } else if (embedded.identity.links > 1) {
        why = "a file with several hard links, which a rewritten file would part";
      } else {
        why = ownershipLost(file.path);
      }
      if (!why.empty()) {
        divert(why);
      }
    }
  }
  if (places & kQZKeywordPlaceSidecar) {
    readSidecars(file, sidecars);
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
  if (xmp.read && (places & kQZKeywordPlaceXMP)) {
    plan(xmp, wanted, replace, any);
  }
  if (iptc.read && (places & kQZKeywordPlaceIPTC)) {
    plan(iptc, wanted, replace, [](const std::string &k) { return k.size() <= kIPTCKeywordBytes; });
  }
  if (xdg.read && (places & kQZKeywordPlaceXDGTags)) {
    plan(xdg, wanted, replace,
         [](const std::string &k) { return k.find(',') == std::string::npos; });
  }
  auto planSide = [&] {
    if (side.read && (places & kQZKeywordPlaceSidecar)) {
      planSidecars(file.path, side, sidecars, wanted, replace);
    }
  };
  w.dry = dry;
  if (dry) {
    planSide();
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
      if (error == EPERM || error == EMLINK) {
        // Found only now (a mode the new file could not get, a link made
        // meanwhile): the sidecar, as when known before.
        const bool hadSidecar = (places & kQZKeywordPlaceSidecar) != 0;
        divert(error == EMLINK ? "a file with several hard links, which a rewritten file would part"
                               : "its owner, group or mode could not be given to a rewritten file");
        if (!hadSidecar) {
          readSidecars(file, sidecars);
        }
      } else {
        failWritten(file, {&xmp, &iptc}, kQZKeywordResultSystemError, error, "");
      }
    }
  }
  planSide();
  if (side.changed) {
    writeSidecars(file, side, sidecars, replacements);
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
  Sidecars &sidecars = w.sidecars;
  auto failedSidecar = [&](const std::optional<size_t> &slot) {
    if (slot && errors[*slot] != 0) {
      failWritten(file, {&side}, kQZKeywordResultSystemError, errors[*slot], "");
      return true;
    }
    return false;
  };
  for (const auto &sidecar : sidecars.files) {
    failedSidecar(sidecar.slot);
  }
  if (failedSidecar(sidecars.freshSlot)) {
    sidecars.freshMade = false;
  }
  if (sidecars.freshMade && !w.dry) {
    noteSidecarMade(folderOf(sidecars.fresh), sidecars.freshShort);
  }
  if (xdg.changed && !w.dry) {
    std::string joined;
    for (const auto &k : xdg.next) {
      joined += (joined.empty() ? "" : ",") + k;
    }
    const char *path = file.path.c_str();
    // After a replacement the path names the new file, which the hold of
    // the old one does not cover: it is locked for this write (nested when
    // nothing was replaced).
    const auto lock = qz::ItemLock::path(path);
    const int rc = !lock            ? -1
                   : joined.empty() ? QZRemoveXattr(path, kXDGTags)
                                    : QZSetXattr(path, kXDGTags, joined.data(), joined.size(), 0);
    if (rc != 0 && !(joined.empty() && errno == ENODATA)) {
      file.fail(xdg, kQZKeywordResultSystemError, errno, "");
      xdg.changed = false;
    }
  }
  return fillReport(file, w.reported, w.report);
}

}  // namespace

// Collects writes whose file replacements are made together. Each waiting Write keeps its plan and
// its report until commit finishes it.
struct QZKeywordWriteBatch {
  QZReplacementBatch *replacements = nullptr;
  // The writes waiting, each with the file it writes (device, inode).
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::unique_ptr<Write>>> writes;

  // Does not commit: writes still waiting are dropped, and their reports stay zeroed as
  // AddKeywordWriteToBatch left them.
  ~QZKeywordWriteBatch() { QZReleaseReplacementBatch(replacements); }

  void commit() {
    // One answer for each entry, in the order of the indexes kept in the writes' slots, so a
    // single array serves all of them.
    std::vector<int> errors(QZReplacementBatchCount(replacements), 0);
    QZCommitReplacementBatch(replacements, errors.data());
    // Writes without a replacement, such as dry runs and those stopped by an unparsable place, go
    // through here too, because this is where their reports are filled.
    for (auto &[file, write] : writes) {
      finishWrite(*write, errors.data());
    }
    // The batch can be used again after a commit, so finished writes must not stay to be finished
    // twice.
    writes.clear();
  }
};

extern "C" {

QZKeywordResult QZReadKeywordsFromPlaces(const char *path, unsigned places,
                                         QZKeywordReport *report) {
  if (!reportFits(report)) {
    return kQZKeywordResultBadArgument;
  }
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
    Sidecars sidecars;
    readSidecars(file, sidecars);
  }
  if (places & kQZKeywordPlaceXDGTags) {
    readXDG(file);
  }
  return fillReport(file, places, report);
}

QZKeywordResult QZWriteKeywordsToPlaces(const char *path, unsigned places, CFArrayRef keywords,
                                        unsigned options, QZKeywordReport *report) {
  if (!reportFits(report)) {
    return kQZKeywordResultBadArgument;
  }
  Write w;
  w.report = report;
  if (startWrite(path, places, keywords, options, Replacements{}, w) ==
      kQZKeywordResultBadArgument) {
    return badArgument(report);
  }
  return finishWrite(w, nullptr);
}

QZKeywordWriteBatch *QZCreateKeywordWriteBatch(void) {
  auto *batch = new (std::nothrow) QZKeywordWriteBatch;
  if (batch != nullptr && (batch->replacements = QZCreateReplacementBatch()) == nullptr) {
    delete batch;
    return nullptr;
  }
  return batch;
}

QZKeywordResult QZAddKeywordWriteToBatch(QZKeywordWriteBatch *batch, const char *path,
                                         unsigned places, CFArrayRef keywords, unsigned options,
                                         QZKeywordReport *report) {
  if (!reportFits(report)) {
    return kQZKeywordResultBadArgument;
  }
  if (batch == nullptr) {
    return badArgument(report);
  }
  resetReport(report);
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

void QZCommitKeywordWriteBatch(QZKeywordWriteBatch *batch) {
  if (batch != nullptr) {
    batch->commit();
  }
}

void QZReleaseKeywordWriteBatch(QZKeywordWriteBatch *batch) {
  delete batch;
}

void QZReleaseKeywordReport(QZKeywordReport *report) {
  if (report == nullptr || report->size < sizeof *report) {
    return;  // not a report these calls fill
  }
  for (unsigned i = 0; i < report->count && i < kQZKeywordPlaceCount; ++i) {
    QZKeywordPlaceReport &p = report->places[i];
    for (CFArrayRef array : {p.keywords, p.added, p.removed, p.refused, p.kept}) {
      if (array != nullptr) {
        CFRelease(array);
      }
    }
    std::free(p.message);
  }
  std::free(report->message);
  resetReport(report);
}

Boolean QZMatchKeywords(CFStringRef a, CFStringRef b) {
  if (a == nullptr || b == nullptr) {
    return false;
  }
  bool okA = false;
  bool okB = false;
  const std::string ta = qz::toUTF8(a, &okA);
  const std::string tb = qz::toUTF8(b, &okB);
  return okA && okB && matchKey(ta) == matchKey(tb);
}

char *QZCopyKeywordMatchKey(const char *keyword) {
  return keyword == nullptr ? nullptr : ::strdup(matchKey(keyword).c_str());
}

char *QZCopySidecarPathForFile(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  const std::string file = path;
  struct stat st {};
  if (endsWithXMP(file) || ::lstat(sidecarPath(file).c_str(), &st) == 0) {
    return ::strdup(sidecarPath(file).c_str());
  }
  const std::string shortName = shortSidecarPath(file);
  if (!shortName.empty() && ::lstat(shortName.c_str(), &st) == 0 && ownsShortSidecar(file)) {
    return ::strdup(shortName.c_str());
  }
  bool shortNames = false;
  return ::strdup(newSidecarPath(file, shortNames).c_str());
}

}  // extern "C"
