// Bundles: folders with an Info.plist, an executable loaded with dlopen, and
// resources found by language.
#include "CFBundle.h"

#include "CFDictionary.h"
#include "CFObject_p.h"
#include "CFRef.h"
#include "corefoundation/FileIO_p.h"
#include "corefoundation/Guarded_p.h"
#include "corefoundation/Languages.h"
#include "corefoundation/PropertyList.h"
#include "corefoundation/StringsTable_p.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The identifier is registered on the first call; initialisation of a local static runs once even
// when threads race, so all bundles share one value.
CFTypeID bundleTypeID() {
  static const CFTypeID id = qz::cf::registerTypeID();
  return id;
}

// stat follows symbolic links, so a link to a folder counts as a folder. Any failure, such as a
// missing path or no permission, reads as false.
bool isDirectory(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A name that stays inside its folder: not empty, no '/', no NUL, not "."
// or "..". Resource names come from users (keywords are used as names).
bool isPlainName(const std::string &name) {
  // The explicit length 2 keeps the NUL in the search set; without it the literal would end at
  // '/'. A NUL let through would cut the path short at c_str().
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// A relative folder path whose every component is a plain name.
bool isPlainSubPath(const std::string &path) {
  size_t start = 0;
  // The bound is <= so that an empty last component is still tested: for "a/" the second round has
  // start 2 == size and an empty name, which is rejected. For "a/b" the rounds start at 0 and 2,
  // then start is 4 and the loop ends. An empty path fails in the first round.
  while (start <= path.size()) {
    // min() turns npos, when no slash is left, into the end of the path.
    const size_t slash = std::min(path.find('/', start), path.size());
    if (!isPlainName(path.substr(start, slash - start))) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// Letter case and the separator of a language name aside.
std::string normalized(std::string_view name) {
  // Only ASCII letters change, whatever the C locale: "pt-BR" becomes "pt_br".
  std::string out(name);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '-') {
      c = '_';
    }
  }
  return out;
}

// The old English names of localization folders.
std::string_view codeOfEnglishName(std::string_view name) {
  // The names are lower case, so the argument must have gone through normalized(). The views point
  // at literals and stay valid after the return; an unlisted name gives an empty view.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"english", "en"},  {"german", "de"},    {"french", "fr"},  {"spanish", "es"},
      {"japanese", "ja"}, {"italian", "it"},   {"dutch", "nl"},   {"swedish", "sv"},
      {"danish", "da"},   {"norwegian", "no"}, {"finnish", "fi"}, {"portuguese", "pt"},
      {"korean", "ko"},   {"chinese", "zh"},   {"russian", "ru"}, {"polish", "pl"},
  };
  for (const auto &[english, code] : kNames) {
    if (english == name) {
      return code;
    }
  }
  return {};
}

bool languageMatches(const std::string &language, const std::string &localization) {
  const std::string wanted = normalized(language);
  const std::string offered = normalized(localization);
  // The English name is translated on the folder's side only: the language "de" matches a folder
  // "German". Regions are not stripped here, so "de_AT" does not match "de".
  return wanted == offered || codeOfEnglishName(offered) == wanted;
}

CFArrayRef arrayOf(const std::vector<std::string> &strings) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const std::string &text : strings) {
    // A text that cannot be made into a string is left out, so the array can be shorter than the
    // vector. The array retains its elements; the caller owns the array.
    if (auto string = qz::makeString(text)) {
      CFArrayAppendValue(array, string.get());
    }
  }
  return array;
}

// The localizations the user's languages ask for, in their order.
std::vector<std::string> preferredOf(const std::vector<std::string> &localizations) {
  auto languages = qz::adopt(QZCopyUserLanguages());
  std::vector<std::string> chosen;
  // Languages are the outer loop, so the user's order decides and the order of the localizations
  // only breaks ties within one language. The result keeps each localization's own spelling,
  // because callers build folder names from it.
  for (const std::string &language : qz::stringsOf(languages.get())) {
    for (const std::string &localization : localizations) {
      if (languageMatches(language, localization) &&
          std::find(chosen.begin(), chosen.end(), localization) == chosen.end()) {
        chosen.push_back(localization);
      }
    }
  }
  return chosen;
}

// The variables the user's languages come from (QZCopyUserLanguages), as
// one string that changes whenever any of them does.
std::string languageEnvironment() {
  std::string key;
  for (const char *variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    // The marker keeps an unset variable apart from one set to nothing. The NUL after each value,
    // which no environment value can contain, keeps the same text in two different variables from
    // giving the same key.
    key += value == nullptr ? std::string("\x01") : std::string(value);
    key += '\0';
  }
  return key;
}

std::optional<std::string> textOf(CFStringRef string) {
  return qz::fileio::textWithoutNul(string);
}

}  // namespace

// One bundle object. makeBundle() fills folder, contents, resources, flat and info before anyone
// else sees the object, and they are then read without locking. The loaded handle and the caches
// below are shared between threads and are touched only under lock, except in the destructor.
struct __QZBundle final : qz::cf::Object {
  ~__QZBundle() override {
    // Gives back only the bundle's own dlopen reference; the library stays mapped while someone
    // else holds another. Function pointers obtained through the bundle must not be used after
    // this unless the library is otherwise kept loaded.
    if (handle != nullptr) {
      ::dlclose(handle);
    }
  }
  CFTypeID typeID() const override { return bundleTypeID(); }

  std::string folder;     // without a final '/'
  std::string contents;   // folder/Contents, or the folder of a flat bundle
  std::string resources;  // Contents/Resources, or the folder of a flat bundle
  bool flat = false;
  // Not null once makeBundle() is done: an empty dictionary stands in for a missing Info.plist, so
  // the lookups need no null check.
  qz::CFRef<CFDictionaryRef> info;

  // Not recursive: localizations(), preferredLocalizations() and table() each take it, so none of
  // them may be called with it held. executablePath() and developmentRegion() take no lock and may
  // be.
  std::mutex lock;
  void *handle = nullptr;                                    // our own dlopen
  std::map<std::string, qz::CFRef<CFDictionaryRef>> tables;  // by file path
  // An empty optional means not listed yet; an empty vector is a finished answer and is not looked
  // up again.
  std::optional<std::vector<std::string>> listedLocalizations;
  std::string preferredKey;  // the languageEnvironment() preferred was chosen for
  std::optional<std::vector<std::string>> preferred;

  // Only the path is built, nothing is checked on disk. A flat bundle has no executable by this
  // rule, even if its Info.plist names one.
  std::optional<std::string> executablePath() const {
    if (flat) {
      return std::nullopt;
    }
    const void *name = CFDictionaryGetValue(info.get(), CFSTR("CFBundleExecutable"));
    // A property list value can be of another type, and the cast below is valid only for a string.
    if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) {
      return std::nullopt;
    }
    const auto text = textOf(static_cast<CFStringRef>(name));
    // A name with a slash, or "..", would lead out of Contents/MacOS.
    if (!text || !isPlainName(*text)) {
      return std::nullopt;
    }
    return contents + "/MacOS/" + *text;
  }

  // The .lproj folders, listed once per bundle object (every lookup asks).
  std::vector<std::string> localizations() {
    // Held through the listing, so a second thread waits for the result instead of reading the
    // folder too. Folders added later are not noticed by this object.
    const std::lock_guard<std::mutex> guard(lock);
    if (listedLocalizations) {
      return *listedLocalizations;
    }
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(resources.c_str())) {
      constexpr std::string_view kSuffix = ".lproj";
      while (const dirent *entry = ::readdir(dir)) {
        const std::string name(entry->d_name);
        // Strictly longer, so a folder called just ".lproj" gives no empty name. "de.lproj" has 8
        // characters and the suffix 6, which leaves "de".
        if (name.size() > kSuffix.size() &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
            isDirectory(resources + "/" + name)) {
          names.push_back(name.substr(0, name.size() - kSuffix.size()));
        }
      }
      ::closedir(dir);
    }
    // readdir promises no order. Sorting makes the choice repeatable when several folders match
    // one language: "German" comes before "de", since capitals sort first.
    std::sort(names.begin(), names.end());
    // An unreadable folder is remembered as an empty list as well.
    listedLocalizations = names;
    return names;
  }

  // Stricter than CFBundleGetDevelopmentRegion(): here the region becomes part of a folder name,
  // so it must be a plain name.
  std::optional<std::string> developmentRegion() const {
    const void *region = CFDictionaryGetValue(info.get(), CFSTR("CFBundleDevelopmentRegion"));
    if (region == nullptr || CFGetTypeID(region) != CFStringGetTypeID()) {
      return std::nullopt;
    }
    auto text = textOf(static_cast<CFStringRef>(region));
    if (!text || !isPlainName(*text)) {
      return std::nullopt;
    }
    return text;
  }

  // Chosen again only when the user's languages change: every localized
  // string asks for them, and a host looks up hundreds of strings at start.
  std::vector<std::string> preferredLocalizations() {
    // The key is taken before the choice is made. If the environment changes in between, the
    // stored key is the old one and the next call chooses again.
    std::string key = languageEnvironment();
    {
      // The lock is dropped at the end of this block, because localizations() takes the same mutex
      // and would deadlock. Two threads may then both make the choice; the later one to finish
      // overwrites the other's.
      const std::lock_guard<std::mutex> guard(lock);
      if (preferred && preferredKey == key) {
        return *preferred;
      }
    }
    const std::vector<std::string> all = localizations();
    std::vector<std::string> chosen;
    // Without any .lproj folder the answer stays empty; the development region is not put in.
    if (!all.empty()) {
      chosen = preferredOf(all);
      // The region stands in only when no language matched. It is not compared with the listed
      // folders, so it may name one that does not exist.
      if (chosen.empty()) {
        if (auto region = developmentRegion()) {
          chosen.push_back(*region);
        }
      }
    }
    const std::lock_guard<std::mutex> guard(lock);
    preferredKey = std::move(key);
    preferred = chosen;
    return chosen;
  }

  // The table at path, read once.
  CFDictionaryRef table(const std::string &path) {
    // The result is borrowed and stays valid as long as the bundle does, since entries are never
    // erased or replaced. Holding the lock while reading keeps two threads from parsing the same
    // file.
    const std::lock_guard<std::mutex> guard(lock);
    auto found = tables.find(path);
    if (found == tables.end()) {
      qz::CFRef<CFDictionaryRef> parsed;
      if (const auto content = qz::fileio::readFile(path, 64u << 20)) {
        parsed = qz::adopt(qz::strings::parseTable(
            reinterpret_cast<const uint8_t *>(content->data()), content->size()));
      }
      // A missing file is stored too, as null, so later lookups do not go to the disk again. It
      // also means a table that appears later is not picked up.
      found = tables.emplace(path, std::move(parsed)).first;
    }
    return found->second.get();
  }
};

namespace {

// Builds a bundle for a folder, or gives null when the path is empty or not a directory. The
// caller owns the new object.
CFBundleRef makeBundle(const std::string &path) {
  std::string folder = path;
  // "/a//" becomes "/a"; the size test keeps the root "/" from becoming empty.
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  if (folder.empty() || !isDirectory(folder)) {
    return nullptr;
  }
  auto *bundle = new __QZBundle;
  bundle->folder = folder;
  // Empty for the root, so that the paths below start with one slash: "/Contents", not
  // "//Contents".
  const std::string base = folder == "/" ? "" : folder;
  // The layout is decided once, here: without a Contents folder the bundle is flat, and Info.plist
  // and the resources are looked for directly in the folder.
  bundle->flat = !isDirectory(base + "/Contents");
  bundle->contents = bundle->flat ? folder : base + "/Contents";
  bundle->resources = bundle->flat ? folder : base + "/Contents/Resources";
  auto infoPath = qz::makeString(bundle->contents + "/Info.plist");
  bundle->info = qz::adopt(static_cast<CFDictionaryRef>(
      infoPath ? QZDictionaryCreateWithContentsOfFile(infoPath.get()) : nullptr));
  // No usable Info.plist does not make the bundle fail; it just has no values.
  if (!bundle->info) {
    bundle->info = qz::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0,
                                                &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks));
  }
  return bundle;
}

// The process-wide choice of main bundle. The lock covers all three other fields; current is made
// on demand from path.
struct MainBundleState {
  std::mutex lock;
  std::string path;  // empty: the folder of the running executable
  CFBundleRef current = nullptr;
  // Bundles handed out before another folder was named: borrowed pointers
  // to them may still be in use, so they live as long as the process.
  std::vector<CFBundleRef> retired;
};

MainBundleState &mainBundleState() {
  static auto *state = new MainBundleState;  // never destroyed: see retired
  return *state;
}

std::string executableFolder() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink does not terminate the text, so the length is what delimits it. On failure the empty
  // result makes makeBundle() return null.
  if (length <= 0) {
    return {};
  }
  std::string path(buffer, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  // "/usr/bin/host" gives "/usr/bin"; "/host" gives "/", because cutting at slash 0 would leave
  // nothing.
  return slash == std::string::npos ? std::string() : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

static CFTypeID CFBundleGetTypeIDBody(void) {
  return bundleTypeID();
}

static CFBundleRef CFBundleCreateBody(CFAllocatorRef, CFURLRef bundleURL) {
  if (bundleURL == nullptr) {
    return nullptr;
  }
  UInt8 path[PATH_MAX];
  if (!CFURLGetFileSystemRepresentation(bundleURL, true, path, sizeof path)) {
    return nullptr;
  }
  return makeBundle(reinterpret_cast<const char *>(path));
}

static CFBundleRef CFBundleGetMainBundleBody(void) {
  MainBundleState &state = mainBundleState();
  const std::lock_guard<std::mutex> guard(state.lock);
  // Made on first use and kept, so callers get the same borrowed pointer until another folder is
  // named. A failure leaves current null, and the next call tries again.
  if (state.current == nullptr) {
    state.current = makeBundle(state.path.empty() ? executableFolder() : state.path);
  }
  return state.current;
}

static void QZBundleSetMainBundlePathBody(CFStringRef folder) {
  // Null, or a string that gives no text, results in an empty path, which selects the executable's
  // folder again.
  std::string path = folder != nullptr ? textOf(folder).value_or("") : std::string();
  MainBundleState &state = mainBundleState();
  const std::lock_guard<std::mutex> guard(state.lock);
  state.path = std::move(path);
  // The old bundle is moved aside, not released, even when the new path is the same. The next
  // CFBundleGetMainBundle() builds the new one.
  if (state.current != nullptr) {
    state.retired.push_back(state.current);
    state.current = nullptr;
  }
}

static CFURLRef CFBundleCopyBundleURLBody(CFBundleRef bundle) {
  if (bundle == nullptr) {
    return nullptr;
  }
  auto path = qz::makeString(bundle->folder);
  // The last argument marks the URL as a folder. The caller owns the URL.
  return path ? CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle,
                                              true)
              : nullptr;
}

static CFTypeRef CFBundleGetValueForInfoDictionaryKeyBody(CFBundleRef bundle, CFStringRef key) {
  if (bundle == nullptr || key == nullptr) {
    return nullptr;
  }
  // Borrowed from the dictionary, so it is valid only while the bundle lives; a caller that keeps
  // it longer must retain it.
  return CFDictionaryGetValue(bundle->info.get(), key);
}

static CFStringRef CFBundleGetDevelopmentRegionBody(CFBundleRef bundle) {
  if (bundle == nullptr) {
    return nullptr;
  }
  const void *region = CFDictionaryGetValue(bundle->info.get(), CFSTR("CFBundleDevelopmentRegion"));
  return region != nullptr && CFGetTypeID(region) == CFStringGetTypeID()
             ? static_cast<CFStringRef>(region)
             : nullptr;
}

static Boolean CFBundleIsExecutableLoadedBody(CFBundleRef bundle) {
  if (bundle == nullptr) {
    return false;
  }
  const std::lock_guard<std::mutex> guard(bundle->lock);
  // Only this case guarantees that functions can be looked up. Further down, true can also mean
  // that other code loaded the file, while the bundle still has no handle of its own.
  if (bundle->handle != nullptr) {
    return true;
  }
  const auto path = bundle->executablePath();
  if (!path) {
    return false;
  }
  // RTLD_NOLOAD finds a library already loaded, under any path to the same
  // file, and takes a reference to it: give that one back at once.
  void *found = ::dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (found == nullptr) {
    ::dlerror();
    return false;
  }
  ::dlclose(found);
  return true;
}

static Boolean CFBundleLoadExecutableBody(CFBundleRef bundle) {
  if (bundle == nullptr) {
    return false;
  }
  const std::lock_guard<std::mutex> guard(bundle->lock);
  // Loading again takes no second reference, so one unload undoes any number of loads.
  if (bundle->handle != nullptr) {
    return true;
  }
  const auto path = bundle->executablePath();
  if (!path || !exists(*path)) {
    return false;
  }
  // RTLD_NOW makes unresolved functions fail here and not at their first call. RTLD_LOCAL keeps
  // the executable's symbols from satisfying references of libraries loaded later, so bundles
  // exporting the same names do not collide.
  bundle->handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bundle->handle == nullptr) {
    ::dlerror();  // clears the message; nothing is reported
    return false;
  }
  return true;
}

static void *CFBundleGetFunctionPointerForNameBody(CFBundleRef bundle, CFStringRef functionName) {
  if (bundle == nullptr) {
    return nullptr;
  }
  const auto name = textOf(functionName);
  if (!name || name->empty() || name->find('\0') != std::string::npos) {
    return nullptr;
  }
  const std::lock_guard<std::mutex> guard(bundle->lock);
  // CFBundleLoadExecutable() must have succeeded first; a library loaded by other code is not
  // enough.
  if (bundle->handle == nullptr) {
    return nullptr;
  }
  // A symbol may legitimately be null: only dlerror tells a missing one.
  ::dlerror();
  void *symbol = ::dlsym(bundle->handle, name->c_str());
  if (::dlerror() != nullptr) {
    return nullptr;
  }
  // dlsym also searches the executable's own dependencies: a name found in
  // one of them is not exported by the bundle's executable.
  Dl_info where{};
  link_map *map = nullptr;
  // dladdr signals failure with 0, dlinfo with a nonzero value, hence the opposite tests. The
  // symbol counts as the bundle's own when the object holding its address has the same file name
  // as the one behind the handle. A null symbol has no address to check and is returned as it is.
  if (symbol != nullptr &&
      (::dladdr(symbol, &where) == 0 || ::dlinfo(bundle->handle, RTLD_DI_LINKMAP, &map) != 0 ||
       map == nullptr || where.dli_fname == nullptr || map->l_name == nullptr ||
       std::string_view(where.dli_fname) != std::string_view(map->l_name))) {
    ::dlerror();
    return nullptr;
  }
  return symbol;
}

static void CFBundleUnloadExecutableBody(CFBundleRef bundle) {
  if (bundle == nullptr) {
    return;
  }
  const std::lock_guard<std::mutex> guard(bundle->lock);
  if (bundle->handle != nullptr) {
    ::dlclose(bundle->handle);
    // Cleared so that the destructor does not close it a second time and a later load opens it
    // afresh. Pointers handed out before are no longer valid once the library is unmapped.
    bundle->handle = nullptr;
  }
}

// Finds a file by trying one path per folder and returns a URL the caller owns. A name, type or
// subfolder that could lead out of the resources gives null before the disk is touched.
static CFURLRef CFBundleCopyResourceURLBody(CFBundleRef bundle, CFStringRef resourceName,
                                            CFStringRef resourceType, CFStringRef subDirName) {
  if (bundle == nullptr) {
    return nullptr;
  }
  const auto name = textOf(resourceName);
  if (!name || !isPlainName(*name)) {
    return nullptr;
  }
  std::string file = *name;
  // An empty type counts as none, so no dot is added; "Main" with "nib" gives "Main.nib".
  if (resourceType != nullptr && CFStringGetLength(resourceType) > 0) {
    const auto type = textOf(resourceType);
    if (!type || type->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return nullptr;
    }
    file += "." + *type;
  }
  if (!isPlainName(file)) {
    return nullptr;
  }
  std::string subFolder;
  if (subDirName != nullptr && CFStringGetLength(subDirName) > 0) {
    const auto sub = textOf(subDirName);
    if (!sub || !isPlainSubPath(*sub)) {
      return nullptr;
    }
    subFolder = "/" + *sub;
  }

  // Search order: the unlocalized folder, then the preferred localizations, then the development
  // region. An unlocalized file therefore hides localized ones of the same name, the reverse of
  // the order used for strings.
  std::vector<std::string> places{bundle->resources};
  std::vector<std::string> localizations = bundle->preferredLocalizations();
  // The region is added to a local copy, so the bundle's cached choice is not changed. It is
  // skipped when already listed, to avoid trying a folder twice.
  if (auto region = bundle->developmentRegion();
      region &&
      std::find(localizations.begin(), localizations.end(), *region) == localizations.end()) {
    localizations.push_back(*region);
  }
  for (const std::string &localization : localizations) {
    places.push_back(bundle->resources + "/" + localization + ".lproj");
  }
  for (const std::string &place : places) {
    // The subfolder lies inside the .lproj folder: resources, then "/de.lproj", then "/sub", then
    // the file.
    const std::string candidate = place + subFolder + "/" + file;
    struct stat info {};
    // The first match ends the search. The same stat result tells the URL whether it names a
    // folder.
    if (::stat(candidate.c_str(), &info) == 0) {
      auto path = qz::makeString(candidate);
      return path ? CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(),
                                                  kCFURLPOSIXPathStyle, S_ISDIR(info.st_mode))
                  : nullptr;
    }
  }
  return nullptr;
}

static CFStringRef CFBundleCopyLocalizedStringBody(CFBundleRef bundle, CFStringRef key,
                                                   CFStringRef value, CFStringRef tableName) {
  if (key == nullptr) {
    return nullptr;
  }
  // Used whenever no translation is found: a copy of value, or of key when value is null or empty.
  // A copy in each case, so the caller releases the result the same way whichever path was taken.
  auto fallback = [&]() {
    return CFStringCreateCopy(kCFAllocatorDefault,
                              value != nullptr && CFStringGetLength(value) > 0 ? value : key);
  };
  if (bundle == nullptr) {
    return fallback();
  }
  std::string table = "Localizable";
  if (tableName != nullptr && CFStringGetLength(tableName) > 0) {
    const auto name = textOf(tableName);
    if (!name || !isPlainName(*name)) {
      return fallback();
    }
    table = *name;
  }
  const std::string file = "/" + table + ".strings";
  std::vector<std::string> places;
  // Localized tables come first and the unlocalized one last. The development region takes part
  // only when preferredLocalizations() fell back to it.
  for (const std::string &localization : bundle->preferredLocalizations()) {
    places.push_back(bundle->resources + "/" + localization + ".lproj" + file);
  }
  places.push_back(bundle->resources + file);
  for (const std::string &place : places) {
    CFDictionaryRef translations = bundle->table(place);
    if (translations == nullptr) {
      continue;
    }
    const void *found = CFDictionaryGetValue(translations, key);
    // A table without the key does not end the search, so gaps in one language are filled from the
    // next and finally from the unlocalized table.
    if (found != nullptr) {
      // The table is borrowed from the bundle; the copy gives the caller a reference of its own.
      return CFStringCreateCopy(kCFAllocatorDefault, static_cast<CFStringRef>(found));
    }
  }
  return fallback();
}

static CFArrayRef CFBundleCopyBundleLocalizationsBody(CFBundleRef bundle) {
  // A null bundle gives an empty array, not null.
  return arrayOf(bundle != nullptr ? bundle->localizations() : std::vector<std::string>());
}

static CFArrayRef CFBundleCopyPreferredLocalizationsFromArrayBody(CFArrayRef locArray) {
  // Picks from the caller's list alone, with no bundle and so no development region: when no
  // language matches, the array is empty.
  return arrayOf(preferredOf(qz::stringsOf(locArray)));
}

static CFArrayRef QZBundleCopyPreferredLocalizationsBody(CFBundleRef bundle) {
  // Unlike the function above, this uses the bundle's cached choice, including its fallback to the
  // development region.
  return arrayOf(bundle != nullptr ? bundle->preferredLocalizations() : std::vector<std::string>());
}

// The exported functions: their bodies above, guarded.
CFTypeID CFBundleGetTypeID(void) {
  return qz::guarded<CFTypeID>(0, [&] { return CFBundleGetTypeIDBody(); });
}

CFBundleRef CFBundleCreate(CFAllocatorRef unused0, CFURLRef bundleURL) {
  return qz::guarded<CFBundleRef>(nullptr, [&] { return CFBundleCreateBody(unused0, bundleURL); });
}

CFBundleRef CFBundleGetMainBundle(void) {
  return qz::guarded<CFBundleRef>(nullptr, [&] { return CFBundleGetMainBundleBody(); });
}

void QZBundleSetMainBundlePath(CFStringRef folder) {
  qz::guarded([&] { QZBundleSetMainBundlePathBody(folder); });
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  return qz::guarded<CFURLRef>(nullptr, [&] { return CFBundleCopyBundleURLBody(bundle); });
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  return qz::guarded<CFTypeRef>(
      nullptr, [&] { return CFBundleGetValueForInfoDictionaryKeyBody(bundle, key); });
}

CFStringRef CFBundleGetDevelopmentRegion(CFBundleRef bundle) {
  return qz::guarded<CFStringRef>(nullptr,
                                  [&] { return CFBundleGetDevelopmentRegionBody(bundle); });
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) {
  return qz::guarded<Boolean>(false, [&] { return CFBundleIsExecutableLoadedBody(bundle); });
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  return qz::guarded<Boolean>(false, [&] { return CFBundleLoadExecutableBody(bundle); });
}

void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  return qz::guarded<void *>(
      nullptr, [&] { return CFBundleGetFunctionPointerForNameBody(bundle, functionName); });
}

void CFBundleUnloadExecutable(CFBundleRef bundle) {
  qz::guarded([&] { CFBundleUnloadExecutableBody(bundle); });
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName) {
  return qz::guarded<CFURLRef>(nullptr, [&] {
    return CFBundleCopyResourceURLBody(bundle, resourceName, resourceType, subDirName);
  });
}

CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value,
                                        CFStringRef tableName) {
  return qz::guarded<CFStringRef>(
      nullptr, [&] { return CFBundleCopyLocalizedStringBody(bundle, key, value, tableName); });
}

CFArrayRef CFBundleCopyBundleLocalizations(CFBundleRef bundle) {
  return qz::guarded<CFArrayRef>(nullptr,
                                 [&] { return CFBundleCopyBundleLocalizationsBody(bundle); });
}

CFArrayRef CFBundleCopyPreferredLocalizationsFromArray(CFArrayRef locArray) {
  return qz::guarded<CFArrayRef>(
      nullptr, [&] { return CFBundleCopyPreferredLocalizationsFromArrayBody(locArray); });
}

CFArrayRef QZBundleCopyPreferredLocalizations(CFBundleRef bundle) {
  return qz::guarded<CFArrayRef>(nullptr,
                                 [&] { return QZBundleCopyPreferredLocalizationsBody(bundle); });
}
