// The keyword list in the keyword preferences file: reading it, writing it
// with the localization refresh, the set-up at creation, the reset, and the
// change notification.
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFURL.h"
#include "foundation/DistributedNotifications.h"
#include "foundation/PropertyList.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"

#include <memory>

namespace qz::keywords {

CFRef<CFDictionaryRef> readPreferencesFile() {
  const auto path = preferencesFilePath();
  if (!path) {
    return nullptr;
  }
  return adopt(static_cast<CFDictionaryRef>(QZDictionaryCreateWithContentsOfFile(path.get())));
}

FileLock lockForEdit() {
  const auto path = preferencesFilePath();
  if (!path || !ensurePreferencesFolder()) {
    return {};
  }
  const std::string lockPath = toUTF8(path.get()) + ".lock";
  return FileLock::lockFile(lockPath.c_str());
}

CFRef<CFArrayRef> readFactoryList() {
  const auto kit = openKitBundle();
  if (!kit) {
    return nullptr;
  }
  const auto url =
      adopt(CFBundleCopyResourceURL(kit.get(), CFSTR("DefaultKeywords"), CFSTR("plist"), nullptr));
  if (!url) {
    return nullptr;
  }
  const auto path = adopt(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
  if (!path) {
    return nullptr;
  }
  const auto factory =
      adopt(static_cast<CFDictionaryRef>(QZDictionaryCreateWithContentsOfFile(path.get())));
  return retain(arrayValue(factory.get(), CFSTR("DefaultKeywords")));
}

CFRef<CFStringRef> hostLanguage() {
  CFBundleRef host = CFBundleGetMainBundle();
  if (host == nullptr) {
    return nullptr;
  }
  const auto preferred = adopt(QZBundleCopyPreferredLocalizations(host));
  if (!preferred || CFArrayGetCount(preferred.get()) == 0) {
    return nullptr;
  }
  const void *first = CFArrayGetValueAtIndex(preferred.get(), 0);
  if (first == nullptr || CFGetTypeID(first) != CFStringGetTypeID()) {
    return nullptr;
  }
  return retainAs<CFStringRef>(first);
}

void postChange(CFStringRef key, CFTypeRef value) {
  const void *keys[] = {key};
  const void *values[] = {value};
  const auto userInfo =
      adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks));
  CFNotificationCenterPostNotification(CFNotificationCenterGetDistributedCenter(),
                                       QZKeywordPreferencesChangedNotification, nullptr,
                                       userInfo.get(), true);
}

}  // namespace qz::keywords

using namespace qz::keywords;

qz::CFRef<CFStringRef> QZKeywordHandler::getKeywordsPrefsFilePath() const {
  return preferencesFilePath();
}

qz::CFRef<CFArrayRef> QZKeywordHandler::getCustomKeywords() const {
  const auto file = readPreferencesFile();
  return qz::retain(arrayValue(file.get(), kQZCustomKeywordsKey));
}

qz::CFRef<CFArrayRef> QZKeywordHandler::defaultKeywords() const {
  return readFactoryList();
}

bool QZKeywordHandler::writeKeywords(CFArrayRef keywords, CFDictionaryRef previousFile) {
  if (keywords == nullptr) {
    return false;
  }
  const auto path = preferencesFilePath();
  if (!path || !ensurePreferencesFolder()) {
    return false;
  }
  const auto language = hostLanguage();
  // Unchanged only when the host names a language and the file recorded
  // exactly that one.
  const bool languageChanged =
      !language || !sameString(language.get(), stringValue(previousFile, k_Language));

  // Fresh names come from the kit when it is there, else from the list as
  // stored before this write (indexed once, for all entries).
  qz::CFRef<CFBundleRef> kit;
  CFArrayRef storedList = nullptr;
  std::unique_ptr<NameIndex> storedNames;
  bool sourcesOpened = false;
  auto freshName = [&](CFStringRef keyword) -> qz::CFRef<CFStringRef> {
    if (!sourcesOpened) {
      sourcesOpened = true;
      kit = openKitBundle();
      if (!kit) {
        storedList = arrayValue(previousFile, kQZCustomKeywordsKey);
        storedNames = std::make_unique<NameIndex>(storedList);
      }
    }
    if (kit) {
      return kitTranslation(kit.get(), keyword);
    }
    const CFIndex found = storedNames->find(keyword);
    if (found != kCFNotFound) {
      if (CFStringRef stored = stringValue(entryAt(storedList, found), k_LocalizedName)) {
        return qz::retain(stored);
      }
    }
    return qz::retain(keyword);
  };

  const CFIndex count = CFArrayGetCount(keywords);
  const auto list =
      qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, count, &kCFTypeArrayCallBacks));
  for (CFIndex i = 0; i < count; ++i) {
    const CFDictionaryRef entry = entryAt(keywords, i);
    const CFStringRef keyword = keywordOf(entry);
    if (keyword == nullptr) {
      // Not an entry this component understands: carried along unchanged.
      CFArrayAppendValue(list.get(), CFArrayGetValueAtIndex(keywords, i));
      continue;
    }
    const auto copy = qz::adopt(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, entry));
    const CFStringRef given = stringValue(entry, k_LocalizedName);
    if (languageChanged || given == nullptr) {
      const auto name = freshName(keyword);
      CFDictionarySetValue(copy.get(), k_LocalizedName, name.get());
    }
    CFArrayAppendValue(list.get(), copy.get());
  }

  const auto top = qz::adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(top.get(), kQZCustomKeywordsKey, list.get());
  if (language) {
    CFDictionarySetValue(top.get(), k_Language, language.get());
  }
  return QZPropertyListWriteToFile(top.get(), path.get(), true) != 0;
}

void QZKeywordHandler::setKeywords(CFArrayRef keywords) {
  if (keywords == nullptr) {
    return;
  }
  const qz::FileLock lock = lockForEdit();
  const auto file = readPreferencesFile();
  writeKeywords(keywords, file.get());
}

void QZKeywordHandler::notifyKeywordListChange(CFDictionaryRef userInfo) {
  CFNotificationCenterPostNotification(CFNotificationCenterGetDistributedCenter(),
                                       QZKeywordPreferencesChangedNotification, nullptr, userInfo,
                                       true);
}

void QZKeywordHandler::initDefaultKeywordList() {
  // Both lists are read every time, the factory list first.
  const auto factory = defaultKeywords();
  // With neither list there is nothing to write, and nothing is made in the
  // home folder: no preferences folder, no lock file. (A list another
  // process stores meanwhile is as if it came after this set-up.)
  if (!factory && !getCustomKeywords()) {
    return;
  }
  const qz::FileLock lock = lockForEdit();
  const auto file = readPreferencesFile();
  const CFArrayRef stored = arrayValue(file.get(), kQZCustomKeywordsKey);
  writeKeywords(stored != nullptr ? stored : factory.get(), file.get());
}

void QZKeywordHandler::restoreFactoryDefaults() {
  const auto factory = defaultKeywords();
  if (!factory) {
    return;
  }
  bool written = false;
  {
    const qz::FileLock lock = lockForEdit();
    const auto file = readPreferencesFile();
    written = writeKeywords(factory.get(), file.get());
  }
  if (written) {
    postChange(CFSTR("Reset"), kCFBooleanTrue);
  }
}
