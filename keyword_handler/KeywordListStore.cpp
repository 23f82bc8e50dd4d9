// The keyword list in the keyword preferences file: reading it, writing it
// with the localization refresh (never over a file that could not be read
// as a list: one read whole and refused is kept aside first, and one that
// could not be read at all stops the edit), the set-up at creation, the
// reset, the change notification, and what the writes met.
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFURL.h"
#include "corefoundation/PropertyList.h"
#include "foundation/DistributedNotifications.h"
#include "foundation/FileManager.h"
#include "keyword_handler/KeywordListStatus.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::keywords {

CFRef<CFDictionaryRef> readPreferencesFile() {
  const auto path = preferencesFilePath();
  if (!path) {
    return nullptr;
  }
  return adopt(static_cast<CFDictionaryRef>(QZDictionaryCreateWithContentsOfFile(path.get())));
}

namespace {

// What the calling thread's most recent edit met.
thread_local QZKeywordListWriteOutcome t_outcome = kQZKeywordListWritten;
thread_local int t_error = 0;

void record(QZKeywordListWriteOutcome outcome, int error) {
  t_outcome = outcome;
  t_error = error;
}

// The most recent file this process kept aside.
std::mutex s_keptAsideMutex;
CFRef<CFStringRef> s_keptAside;

// Whether something (anything, a dangling link too) is at path.
bool somethingAt(CFStringRef path) {
  return static_cast<bool>(adopt(QZFileManagerCopyAttributesAtPath(path, false)));
}

// Whether a dictionary read from the preferences file holds a keyword list
// or none: its "CustomKeywords", when present, is an array.
bool isKeywordListFile(CFDictionaryRef file) {
  const void *list = CFDictionaryGetValue(file, kQZCustomKeywordsKey);
  return list == nullptr || CFGetTypeID(list) == CFArrayGetTypeID();
}

// The most a keyword preferences file is read up to; a larger one is no
// keyword list.
constexpr off_t kMostListBytes = off_t{256} << 20;

enum class ListRead {
  Missing,   // nothing at the path
  Read,      // read whole: file holds the dictionary at the top
  NotAList,  // read whole (or plainly no list: a FIFO, a device, a folder,
             // a file over the size limit) and refused
  Failed     // could not be read (error holds the errno): what is there
             // may well be a good list, and is left as it is
};

// Reads the keyword preferences file at path. Only what could be read
// whole decides that the file is no keyword list: an open or a read that
// fails (too many open files, no memory, an I/O error, no permission, a
// link that leads nowhere) says nothing about the content.
ListRead readListFile(CFStringRef path, CFRef<CFDictionaryRef> &file, int &error) {
  file.reset();
  error = 0;
  const std::string name = toUTF8(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    if (error == ENOENT && !somethingAt(path)) {
      error = 0;
      return ListRead::Missing;
    }
    return ListRead::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return ListRead::Failed;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMostListBytes) {
    return ListRead::NotAList;
  }
  std::string content;
  try {
    content.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (;;) {
      if (got == content.size()) {
        // A file that grew meanwhile is read on, to the size limit.
        if (content.size() >= static_cast<size_t>(kMostListBytes)) {
          char probe = 0;
          const ssize_t more = ::read(fd, &probe, 1);
          if (more < 0 && errno != EINTR) {
            error = errno;
            return ListRead::Failed;
          }
          if (more > 0) {
            return ListRead::NotAList;
          }
          break;
        }
        content.resize(std::min<size_t>(content.size() + 4096, kMostListBytes));
      }
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        error = errno;
        return ListRead::Failed;
      }
      if (n == 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    content.resize(got);
  } catch (const std::bad_alloc &) {
    error = ENOMEM;
    return ListRead::Failed;
  }
  // The parser answers null for content it refuses, and also when memory
  // ran out on the way (the allocator then sets ENOMEM): only the first is
  // no list.
  errno = 0;
  auto plist = adopt(QZPropertyListCreateWithData(reinterpret_cast<const UInt8 *>(content.data()),
                                                  static_cast<CFIndex>(content.size())));
  const int parseError = errno;
  if (!plist) {
    if (parseError == ENOMEM) {
      error = ENOMEM;
      return ListRead::Failed;
    }
    return ListRead::NotAList;
  }
  if (CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) {
    return ListRead::NotAList;
  }
  file = adopt(static_cast<CFDictionaryRef>(plist.release()));
  if (!isKeywordListFile(file.get())) {
    file.reset();
    return ListRead::NotAList;
  }
  return ListRead::Read;
}

// Moves the file at path aside, beside it, under a name that says what it
// is and when: "<name>.unreadable-YYYYMMDDTHHMMSS", "-2", "-3", ... when
// that name is taken (a kept file is never replaced). Answers the new path,
// or null with errno set.
CFRef<CFStringRef> keepAside(CFStringRef path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local) == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string base = toUTF8(path) + ".unreadable-" + stamp;
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    const auto kept = makeString(name);
    errno = 0;
    if (QZFileManagerMovePath(path, kept.get())) {
      return kept;
    }
    const int refusal = errno;
    // Taken: the next name. Any other refusal ends the attempts.
    if (!somethingAt(kept.get())) {
      errno = refusal == 0 || refusal == EEXIST ? EIO : refusal;
      return nullptr;
    }
  }
  errno = EEXIST;
  return nullptr;
}

}  // namespace

ListEdit::ListEdit() {
  record(kQZKeywordListWritten, 0);
  const auto path = preferencesFilePath();
  if (!path) {
    record(kQZKeywordListNotLocked, ENOENT);
    return;
  }
  if (!ensurePreferencesFolder()) {
    record(kQZKeywordListNotLocked, errno != 0 ? errno : EACCES);
    return;
  }
  const std::string lockPath = toUTF8(path.get()) + ".lock";
  errno = 0;
  lock_ = FileLock::lockFile(lockPath.c_str());
  if (!lock_.held()) {
    record(kQZKeywordListNotLocked, errno != 0 ? errno : EIO);
    return;
  }
  // A dictionary counts as a list unless its "CustomKeywords" is something
  // else; anything else read at the path (junk, a link to a device or a
  // FIFO, a refused value, one over the size limit) is no keyword list, and
  // is not replaced unread. What could not be read at all stops the edit:
  // it is left where it is.
  int error = 0;
  switch (readListFile(path.get(), file_, error)) {
  case ListRead::Missing:
  case ListRead::Read:
    break;
  case ListRead::NotAList:
    unreadable_ = true;
    break;
  case ListRead::Failed:
    readFailed_ = true;
    record(kQZKeywordListNotRead, error != 0 ? error : EIO);
    break;
  }
}

CFArrayRef ListEdit::stored() const {
  return arrayValue(file_.get(), kQZCustomKeywordsKey);
}

bool ListEdit::write(CFArrayRef keywords, CFBundleRef kit) {
  if (!ready() || keywords == nullptr) {
    return false;
  }
  const auto path = preferencesFilePath();
  if (!path) {
    record(kQZKeywordListNotWritten, ENOENT);
    return false;
  }
  const auto top = storedForm(keywords, file_.get(), kit);
  if (!top) {
    record(kQZKeywordListNotWritten, ENOMEM);
    return false;
  }
  if (unreadable_) {
    const auto kept = keepAside(path.get());
    if (!kept) {
      record(kQZKeywordListNotKeptAside, errno);
      return false;
    }
    unreadable_ = false;
    const std::lock_guard<std::mutex> guard(s_keptAsideMutex);
    s_keptAside = kept;
  }
  errno = 0;
  if (!QZPropertyListWriteToFile(top.get(), path.get(), true)) {
    record(kQZKeywordListNotWritten, errno != 0 ? errno : EIO);
    return false;
  }
  record(kQZKeywordListWritten, 0);
  return true;
}

CFRef<CFArrayRef> readFactoryList(CFBundleRef openKit) {
  const auto opened = openKit == nullptr ? openKitBundle() : nullptr;
  CFBundleRef kit = openKit != nullptr ? openKit : opened.get();
  if (kit == nullptr) {
    return nullptr;
  }
  const auto url =
      adopt(CFBundleCopyResourceURL(kit, CFSTR("DefaultKeywords"), CFSTR("plist"), nullptr));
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
using qz::CFRef;

qz::CFRef<CFStringRef> QZKeywordHandler::getKeywordsPrefsFilePath() const {
  return preferencesFilePath();
}

qz::CFRef<CFArrayRef> QZKeywordHandler::getCustomKeywords() const {
  const auto file = readPreferencesFile();
  return qz::retain(arrayValue(file.get(), kQZCustomKeywordsKey));
}

qz::CFRef<CFArrayRef> QZKeywordHandler::defaultKeywords() const {
  return readFactoryList(m_pKeywordsBundle);
}

namespace qz::keywords {

CFRef<CFDictionaryRef> storedForm(CFArrayRef keywords, CFDictionaryRef previousFile,
                                  CFBundleRef openKit) {
  if (keywords == nullptr) {
    return nullptr;
  }
  const auto language = hostLanguage();
  // Unchanged only when the host names a language and the file recorded
  // exactly that one.
  const bool languageChanged =
      !language || !sameString(language.get(), stringValue(previousFile, k_Language));

  // Fresh names come from the kit when it is there, else from the list as
  // stored before this write (indexed once, for all entries).
  CFRef<CFBundleRef> kit = retain(openKit);
  CFArrayRef storedList = nullptr;
  std::unique_ptr<NameIndex> storedNames;
  bool sourcesOpened = false;
  auto freshName = [&](CFStringRef keyword) -> CFRef<CFStringRef> {
    if (!sourcesOpened) {
      sourcesOpened = true;
      if (!kit) {
        kit = openKitBundle();
      }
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
        return retain(stored);
      }
    }
    return retain(keyword);
  };

  const CFIndex count = CFArrayGetCount(keywords);
  const auto list = adopt(CFArrayCreateMutable(kCFAllocatorDefault, count, &kCFTypeArrayCallBacks));
  for (CFIndex i = 0; i < count; ++i) {
    const CFDictionaryRef entry = entryAt(keywords, i);
    const CFStringRef keyword = keywordOf(entry);
    if (keyword == nullptr) {
      // Not an entry this component understands: carried along unchanged.
      CFArrayAppendValue(list.get(), CFArrayGetValueAtIndex(keywords, i));
      continue;
    }
    const CFStringRef given = stringValue(entry, k_LocalizedName);
    if (!languageChanged && given != nullptr) {
      // A copy would hold just what the entry holds: the entry itself is
      // taken (no one changes the entries of a list in place).
      CFArrayAppendValue(list.get(), entry);
      continue;
    }
    const auto copy = adopt(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, entry));
    const auto name = freshName(keyword);
    CFDictionarySetValue(copy.get(), k_LocalizedName, name.get());
    CFArrayAppendValue(list.get(), copy.get());
  }

  auto top = adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(top.get(), kQZCustomKeywordsKey, list.get());
  if (language) {
    CFDictionarySetValue(top.get(), k_Language, language.get());
  }
  return adopt<CFDictionaryRef>(top.release());
}

}  // namespace qz::keywords

void QZKeywordHandler::setKeywords(CFArrayRef keywords) {
  if (keywords == nullptr) {
    return;
  }
  ListEdit edit;
  edit.write(keywords);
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
  ListEdit edit;
  if (!edit.ready()) {
    return;
  }
  const CFArrayRef stored = edit.stored();
  // The kit bundle this instance bound serves the fresh names too.
  edit.write(stored != nullptr ? stored : factory.get(), m_pKeywordsBundle);
}

void QZKeywordHandler::restoreFactoryDefaults() {
  const auto factory = defaultKeywords();
  if (!factory) {
    return;
  }
  bool written = false;
  {
    ListEdit edit;
    written = edit.write(factory.get());
  }
  if (written) {
    postChange(CFSTR("Reset"), kCFBooleanTrue);
  }
}

// --- What the store met, and the list without writing ----------------------

QZKeywordListWriteOutcome QZKeywordListLastWriteOutcome(int *errorNumber) {
  if (errorNumber != nullptr) {
    *errorNumber = t_error;
  }
  return t_outcome;
}

CFStringRef QZKeywordListCopyKeptAsidePath(void) {
  const std::lock_guard<std::mutex> guard(s_keptAsideMutex);
  return s_keptAside ? static_cast<CFStringRef>(CFRetain(s_keptAside.get())) : nullptr;
}

CFStringRef QZKeywordListCopyPreferencesPath(void) {
  return preferencesFilePath().release();
}

CFArrayRef QZKeywordListCopyAsSetUp(Boolean *unreadable) {
  // As initDefaultKeywordList: the stored list wins when there is one (even
  // an empty one), else the factory list. The factory list is read only
  // when it is needed, so that a stored list costs one opening of the kit.
  CFRef<CFDictionaryRef> file;
  bool listUnreadable = false;
  const auto path = preferencesFilePath();
  int error = 0;
  const ListRead read = path ? readListFile(path.get(), file, error) : ListRead::Missing;
  if (read == ListRead::Failed) {
    // Neither list stands for what could not be read.
    if (unreadable != nullptr) {
      *unreadable = false;
    }
    errno = error != 0 ? error : EIO;
    return nullptr;
  }
  if (read == ListRead::NotAList) {
    listUnreadable = true;
  } else if (!file) {
    // With nothing at the path, the class's initialisation would move the
    // old preferences file there: it is read where it lies, and moved by
    // the first edit, so that reading moves nothing.
    const auto oldPath = oldPreferencesFilePath();
    if (path && !listUnreadable && oldPath) {
      file = qz::adopt(
          static_cast<CFDictionaryRef>(QZDictionaryCreateWithContentsOfFile(oldPath.get())));
      listUnreadable = !file && somethingAt(oldPath.get());
      if (file && !isKeywordListFile(file.get())) {
        file.reset();
        listUnreadable = true;
      }
    }
  } else if (!isKeywordListFile(file.get())) {
    file.reset();
    listUnreadable = true;
  }
  if (unreadable != nullptr) {
    *unreadable = listUnreadable;
  }
  const CFArrayRef stored = arrayValue(file.get(), kQZCustomKeywordsKey);
  const auto factory = stored == nullptr ? readFactoryList() : nullptr;
  const auto top = storedForm(stored != nullptr ? stored : factory.get(), file.get());
  const CFArrayRef list = arrayValue(top.get(), kQZCustomKeywordsKey);
  errno = 0;
  return list != nullptr ? static_cast<CFArrayRef>(CFRetain(list)) : nullptr;
}

CFArrayRef QZKeywordListCopyKeywords(CFArrayRef list, QZKeywordListSelection selection) {
  CFRef<CFArrayRef> keywords;
  switch (selection) {
  case kQZKeywordListViewable:
    keywords = viewableIn(list);
    break;
  case kQZKeywordListVisible:
    keywords = visibleIn(list);
    break;
  case kQZKeywordListMarkable:
    keywords = markableIn(list);
    break;
  }
  return keywords.release();
}

CFDictionaryRef QZKeywordListCopyEntryForName(CFArrayRef list, CFStringRef name) {
  const CFIndex found = findByName(list, name);
  if (found == kCFNotFound) {
    return nullptr;
  }
  const CFDictionaryRef entry = entryAt(list, found);
  return entry != nullptr ? static_cast<CFDictionaryRef>(CFRetain(entry)) : nullptr;
}
