// Typed access to keyword entries, the lookup by name, and the places the
// keyword list lives in.
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFURL.h"
#include "foundation/FileManager.h"
#include "foundation/Paths.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"

namespace qz::keywords {

namespace {

// The null test comes first because CFGetTypeID must not be given a null reference, and a
// dictionary lookup yields null for an absent key.
bool hasType(CFTypeRef value, CFTypeID type) {
  return value != nullptr && CFGetTypeID(value) == type;
}

// Null when the home directory is not known, so callers must test the result before they use the
// path.
CFRef<CFStringRef> homeFile(CFStringRef relativePath) {
  const auto home = adopt(QZCopyHomeDirectory());
  if (!home) {
    return nullptr;
  }
  return adopt(QZStringCreateByAppendingPathComponent(home.get(), relativePath));
}

}  // namespace

// The string is borrowed from dict: it is not retained here, so a caller that keeps it beyond the
// dictionary's life must retain it. A value of another type counts as absent.
CFStringRef stringValue(CFDictionaryRef dict, CFStringRef key) {
  if (dict == nullptr) {
    return nullptr;
  }
  const void *value = CFDictionaryGetValue(dict, key);
  return hasType(value, CFStringGetTypeID()) ? static_cast<CFStringRef>(value) : nullptr;
}

CFArrayRef arrayValue(CFDictionaryRef dict, CFStringRef key) {
  if (dict == nullptr) {
    return nullptr;
  }
  const void *value = CFDictionaryGetValue(dict, key);
  return hasType(value, CFArrayGetTypeID()) ? static_cast<CFArrayRef>(value) : nullptr;
}

// index must lie within the list, as CFArray does not accept one outside it. An element that is
// not a dictionary gives null, which keywordOf turns into a null keyword, so the loops below skip
// it without a test of their own.
CFDictionaryRef entryAt(CFArrayRef list, CFIndex index) {
  const void *value = CFArrayGetValueAtIndex(list, index);
  return hasType(value, CFDictionaryGetTypeID()) ? static_cast<CFDictionaryRef>(value) : nullptr;
}

CFStringRef keywordOf(CFDictionaryRef entry) {
  return stringValue(entry, k_KeywordKey);
}

// missingValue answers for a null entry, an absent key and a value that is neither boolean nor
// number, such as the string "0". A stored false or 0 wins over a missingValue of true.
bool flagValue(CFDictionaryRef entry, CFStringRef key, bool missingValue) {
  if (entry == nullptr) {
    return missingValue;
  }
  const void *value = CFDictionaryGetValue(entry, key);
  if (hasType(value, CFBooleanGetTypeID())) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
  }
  if (hasType(value, CFNumberGetTypeID())) {
    const auto number = static_cast<CFNumberRef>(value);
    // Fractions are tested as doubles: 0.5 read as an integer would become 0 and turn a set flag
    // into a cleared one.
    if (CFNumberIsFloatType(number)) {
      double real = 0;
      CFNumberGetValue(number, kCFNumberDoubleType, &real);
      return real != 0;
    }
    SInt64 whole = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &whole);
    // An unsigned value above INT64_MAX is not zero, whatever it reads as.
    return whole != 0 || QZNumberIsUnsigned64(number) != 0;
  }
  return missingValue;
}

// Null and the empty string both give an empty result, so callers that must tell them apart test
// for null first.
std::u16string lowered(CFStringRef str) {
  if (str == nullptr) {
    return {};
  }
  // ASCII text lower-cases unit for unit (A-Z only), as the full rules do;
  // any other unit takes the full lower-casing.
  const CFIndex count = CFStringGetLength(str);
  // CFString may return no direct pointer even for plain ASCII text; the slower path below then
  // handles it.
  if (const UniChar *units = CFStringGetCharactersPtr(str); units != nullptr) {
    std::u16string ascii(static_cast<size_t>(count), u'\0');
    bool allASCII = true;
    for (CFIndex i = 0; i < count && allASCII; ++i) {
      const UniChar unit = units[i];
      // The first unit of 0x80 or above ends the loop, and the partly filled buffer is dropped.
      // Otherwise 'R' (0x52) becomes 'r' (0x72), for example.
      allASCII = unit < 0x80;
      ascii[static_cast<size_t>(i)] =
          static_cast<char16_t>(unit >= 'A' && unit <= 'Z' ? unit + ('a' - 'A') : unit);
    }
    if (allASCII) {
      return ascii;
    }
  }
  const auto copy = adopt(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, str));
  if (!copy) {
    return {};
  }
  CFStringLowercase(copy.get(), nullptr);
  // The length is read again because full lower-casing can change the number of units.
  const CFIndex length = CFStringGetLength(copy.get());
  std::u16string units(static_cast<size_t>(length), u'\0');
  if (length > 0) {
    CFStringGetCharacters(copy.get(), CFRangeMake(0, length),
                          reinterpret_cast<UniChar *>(units.data()));
  }
  return units;
}

// Letter case counts here, unlike in findByName. Null equals nothing, not even another null.
bool sameString(CFStringRef a, CFStringRef b) {
  return a != nullptr && b != nullptr && CFStringCompare(a, b, 0) == kCFCompareEqualTo;
}

// The first entry in list order wins, whether by keyword or by localized name. With "Rot" as the
// keyword of entry 0 and as the localized name of entry 1, "ROT" gives 0. An entry without a
// keyword is skipped even if its localized name would match.
CFIndex findByName(CFArrayRef list, CFStringRef name) {
  if (list == nullptr || name == nullptr) {
    return kCFNotFound;
  }
  const std::u16string wanted = lowered(name);
  const CFIndex count = CFArrayGetCount(list);
  for (CFIndex i = 0; i < count; ++i) {
    const CFDictionaryRef entry = entryAt(list, i);
    const CFStringRef keyword = keywordOf(entry);
    if (keyword == nullptr) {
      continue;
    }
    if (lowered(keyword) == wanted) {
      return i;
    }
    const CFStringRef localized = stringValue(entry, k_LocalizedName);
    if (localized != nullptr && lowered(localized) == wanted) {
      return i;
    }
  }
  return kCFNotFound;
}

// Gives the same answers as findByName but lowers each stored name once, which pays off for
// repeated lookups. It holds positions, not entries, so it must be built again after the list
// changes.
NameIndex::NameIndex(CFArrayRef list) {
  if (list == nullptr) {
    return;
  }
  const CFIndex count = CFArrayGetCount(list);
  first_.reserve(static_cast<size_t>(count) * 2);
  for (CFIndex i = 0; i < count; ++i) {
    const CFDictionaryRef entry = entryAt(list, i);
    const CFStringRef keyword = keywordOf(entry);
    if (keyword == nullptr) {
      continue;
    }
    // try_emplace keeps the earliest entry for each name.
    first_.try_emplace(lowered(keyword), i);
    if (const CFStringRef localized = stringValue(entry, k_LocalizedName)) {
      first_.try_emplace(lowered(localized), i);
    }
  }
}

CFIndex NameIndex::find(CFStringRef name) const {
  if (name == nullptr) {
    return kCFNotFound;
  }
  return findLowered(lowered(name));
}

// loweredName must come from lowered(): a name with capitals, such as "Red", would not be found.
CFIndex NameIndex::findLowered(const std::u16string &loweredName) const {
  const auto found = first_.find(loweredName);
  if (found == first_.end()) {
    return kCFNotFound;
  }
  return found->second;
}

namespace {

// The keywords of the entries that pass, in order; null when none does or
// there is no list.
template <typename Passes> CFRef<CFArrayRef> keywordsWhere(CFArrayRef list, Passes passes) {
  if (list == nullptr) {
    return nullptr;
  }
  auto result = adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  const CFIndex count = CFArrayGetCount(list);
  for (CFIndex i = 0; i < count; ++i) {
    const CFDictionaryRef entry = entryAt(list, i);
    const CFStringRef keyword = keywordOf(entry);
    if (keyword != nullptr && passes(i, entry, keyword)) {
      CFArrayAppendValue(result.get(), keyword);
    }
  }
  if (CFArrayGetCount(result.get()) == 0) {
    return nullptr;
  }
  // Hands over the one reference the mutable array holds, without another retain. The array
  // retains its strings, so the result may outlive list.
  return adopt<CFArrayRef>(result.release());
}

}  // namespace

// Takes hidden entries too, since no flag is looked at; an entry only needs a keyword.
CFRef<CFArrayRef> viewableIn(CFArrayRef list) {
  return keywordsWhere(list, [](CFIndex, CFDictionaryRef, CFStringRef) { return true; });
}

CFRef<CFArrayRef> markableIn(CFArrayRef list) {
  return keywordsWhere(list, [](CFIndex, CFDictionaryRef entry, CFStringRef) {
    return flagValue(entry, k_MarkableKey, true);
  });
}

CFRef<CFArrayRef> visibleIn(CFArrayRef list) {
  // Each entry is judged by the first entry the lookup by name finds for its
  // keyword (itself, unless an earlier one holds the same name), all against
  // one reading of the list.
  const NameIndex names(list);
  return keywordsWhere(list, [&](CFIndex self, CFDictionaryRef entry, CFStringRef keyword) {
    // If entry 0 is "Red" with a false visible flag and entry 3 is "red" with a true one, both
    // look up to 0 and both are left out.
    const CFIndex judge = names.find(keyword);
    return flagValue(judge == kCFNotFound || judge == self ? entry : entryAt(list, judge),
                     k_VisibleKey, true);
  });
}

CFRef<CFStringRef> preferencesFilePath() {
  return homeFile(CFSTR("Library/Preferences/com.qz.Tessaly.keywords.plist"));
}

CFRef<CFStringRef> oldPreferencesFilePath() {
  return homeFile(CFSTR("Library/Preferences/com.qz.keywords.plist"));
}

bool ensurePreferencesFolder() {
  const auto folder = homeFile(CFSTR("Library/Preferences"));
  // Without a home path the test stops before the create call, and the answer is false.
  return folder && QZFileManagerCreateDirectoryAtPath(folder.get(), true, 0700) != 0;
}

// Null if any step fails: no path, no URL or no bundle there. The last argument of the URL call
// marks the path as a folder.
CFRef<CFBundleRef> openKitBundle() {
  const auto path = adopt(QZCopyKitBundlePath());
  if (!path) {
    return nullptr;
  }
  const auto url = adopt(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path.get(), kCFURLPOSIXPathStyle, true));
  if (!url) {
    return nullptr;
  }
  return adopt(CFBundleCreate(kCFAllocatorDefault, url.get()));
}

// kit is passed on unchecked, so it must not be null. With no default value and no table named,
// the bundle's standard Localizable table is searched, and a key without a translation comes back
// as itself.
CFRef<CFStringRef> kitTranslation(CFBundleRef kit, CFStringRef key) {
  return adopt(CFBundleCopyLocalizedString(kit, key, nullptr, nullptr));
}

}  // namespace qz::keywords
