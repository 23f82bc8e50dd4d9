// The user's keyword list from C: the handler's operations, with what the
// list's store met turned into statuses.

#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFRef.h"
#include "engine/Keywords_p.h"
#include "engine/QZEngine.h"
#include "engine/Unicode_p.h"
#include "keyword_handler/KeywordListStatus.h"
#include "keyword_handler/QZKeywordHandler.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// The status of the calling thread's latest edit of the list.
QZStatus lastWrite() {
  // The call wants a place for the error number, but the status is chosen from the outcome alone.
  int errorNumber = 0;
  switch (QZKeywordListLastWriteOutcome(&errorNumber)) {
  case kQZKeywordListWritten:
    return kQZStatusOK;
  case kQZKeywordListNotKeptAside:
  case kQZKeywordListNotRead:
    return kQZStatusListUnreadable;
  // A lock that was not obtained and a write that failed are the same to the caller: the edit is
  // not in the stored list.
  case kQZKeywordListNotLocked:
  case kQZKeywordListNotWritten:
    break;
  }
  return kQZStatusListNotWritten;
}

// A value of another type counts as missing: a number 0 stored for a flag gives the fallback, not
// false.
bool flagOf(CFDictionaryRef entry, CFStringRef key, bool fallback) {
  const void *value = CFDictionaryGetValue(entry, key);
  if (value == nullptr || CFGetTypeID(value) != CFBooleanGetTypeID()) {
    return fallback;
  }
  return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
}

// A string of the entry as a malloc'd copy; null when it has none (ok
// false when out of memory).
char *copyOf(CFDictionaryRef entry, CFStringRef key, bool &ok) {
  const void *value = CFDictionaryGetValue(entry, key);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return nullptr;
  }
  char *copy = qzk::engine::copyString(qz::toUTF8(static_cast<CFStringRef>(value)));
  // Once false, ok stays false, so one variable can collect the result of several copies. A
  // missing string returned null above without touching it.
  ok = ok && copy != nullptr;
  return copy;
}

// The entries of the stored list whose "Keyword" is exactly keyword.
struct ExactEntries {
  size_t count = 0;
  // True as soon as one of the matching entries is marked not deletable, whatever the others say.
  bool protectedEntry = false;
};
// Compares without options, so case counts: "Red" does not match a stored "red". The whole list is
// walked because it may hold the same keyword more than once. No list gives a count of 0.
ExactEntries exactEntries(QZKeywordHandler &handler, CFStringRef keyword) {
  ExactEntries found;
  const auto list = handler.getCustomKeywords();
  if (!list) {
    return found;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(list.get()); ++i) {
    const void *entry = CFArrayGetValueAtIndex(list.get(), i);
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
      continue;
    }
    const auto *dictionary = static_cast<CFDictionaryRef>(entry);
    const void *stored = CFDictionaryGetValue(dictionary, k_KeywordKey);
    if (stored != nullptr && CFGetTypeID(stored) == CFStringGetTypeID() &&
        CFStringCompare(static_cast<CFStringRef>(stored), keyword, 0) == kCFCompareEqualTo) {
      ++found.count;
      // An entry without the flag counts as deletable; it takes an explicit false to protect one.
      found.protectedEntry = found.protectedEntry || !flagOf(dictionary, k_DeletableKey, true);
    }
  }
  return found;
}

// The album identifier made from a keyword: "qz.album.user." and the
// keyword in lower case, its spaces, ";" and "/" as "-".
std::string albumIDFor(std::string_view keyword) {
  // "New York/2024" gives "qz.album.user.new-york-2024". Going byte by byte cannot split a
  // character, as the bytes of a multi-byte UTF-8 character are all 0x80 or above and never equal
  // one of these separators.
  std::string id = "qz.album.user.";
  for (const char c : qzk::lowercase(keyword)) {
    const bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '/';
    id.push_back(separator ? '-' : c);
  }
  return id;
}

// A keyword argument in NFC, or an empty handle (*status says why).
qz::CFRef<CFStringRef> keywordString(const char *text, QZStatus &status) {
  if (text == nullptr) {
    status = kQZStatusInvalidArgument;
    return {};
  }
  // Refuses what checkKeyword refuses, but folds the particular problem into one status. A caller
  // that needs the reason has to ask QZKeywordCheck.
  std::string normalized;
  if (qzk::engine::checkKeyword(text, normalized) != kQZKeywordFine) {
    status = kQZStatusInvalidKeyword;
    return {};
  }
  auto string = qz::makeString(normalized);
  status = string ? kQZStatusOK : kQZStatusNoMemory;
  return string;
}

// Runs the body of a C entry point and turns exceptions into statuses, since none may pass into a
// C caller. Code outside the body, such as the argument checks before it, is not covered and so
// must not throw.
template <typename Body> QZStatus guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  } catch (...) {
    return kQZStatusIOError;
  }
}

QZKeywordHandler *handler() {
  return QZKeywordHandler::sharedKeywordMarker();
}

}  // namespace

extern "C" QZStatus QZListCopyEntries(QZListEntry **entries, size_t *count) {
  if (entries == nullptr || count == nullptr) {
    return kQZStatusInvalidArgument;
  }
  return guarded([&] {
    // A null list can mean "no list" or "could not be read", and errno tells them apart. It is
    // cleared first so that a value left by an earlier call is not taken for a failure.
    errno = 0;
    const auto list = qz::adopt(QZKeywordListCopyAsSetUp(nullptr));
    if (!list) {
      if (errno != 0) {
        return kQZStatusListUnreadable;
      }
      *entries = nullptr;
      *count = 0;
      return kQZStatusOK;
    }
    const auto total = static_cast<size_t>(CFArrayGetCount(list.get()));
    // Asks for at least one element because calloc may return null for zero, which would look like
    // running out of memory. The zeroed rows also keep strings not yet copied null, so a
    // half-filled row can be released.
    auto *out =
        static_cast<QZListEntry *>(std::calloc(total == 0 ? 1 : total, sizeof(QZListEntry)));
    if (out == nullptr) {
      return kQZStatusNoMemory;
    }
    size_t made = 0;
    bool ok = true;
    for (size_t i = 0; i < total && ok; ++i) {
      const void *value = CFArrayGetValueAtIndex(list.get(), static_cast<CFIndex>(i));
      // Elements that are not dictionaries, or have no keyword, are skipped. made advances only
      // for rows that are kept, so three elements with one skipped give two adjacent rows and a
      // count of 2.
      if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) {
        continue;
      }
      const auto *entry = static_cast<CFDictionaryRef>(value);
      if (CFDictionaryGetValue(entry, k_KeywordKey) == nullptr) {
        continue;
      }
      QZListEntry &row = out[made++];
      row.size = sizeof(QZListEntry);
      row.keyword = copyOf(entry, k_KeywordKey, ok);
      row.localizedName = copyOf(entry, k_LocalizedName, ok);
      row.albumID = copyOf(entry, k_AlbumIDKey, ok);
      // The fallbacks for absent flags differ: an entry is visible and deletable unless it says
      // otherwise, but markable only when it says so.
      row.visible = flagOf(entry, k_VisibleKey, true);
      row.deletable = flagOf(entry, k_DeletableKey, true);
      row.markable = flagOf(entry, k_MarkableKey, false);
      ok = ok && row.keyword != nullptr;
    }
    if (!ok) {
      // made already includes the row being filled when a copy failed, so its strings are freed as
      // well.
      QZListEntriesRelease(out, made);
      return kQZStatusNoMemory;
    }
    // With no row kept the caller gets null and 0, just as when there is no list.
    if (made == 0) {
      std::free(out);
      out = nullptr;
    }
    *entries = out;
    *count = made;
    return kQZStatusOK;
  });
}

// Takes the pointer and the count as QZListCopyEntries gave them. Strings an entry did not have
// are null, which free() accepts.
extern "C" void QZListEntriesRelease(QZListEntry *entries, size_t count) {
  if (entries == nullptr) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    std::free(entries[i].keyword);
    std::free(entries[i].localizedName);
    std::free(entries[i].albumID);
  }
  std::free(entries);
}

extern "C" QZStatus QZListAddEntry(const QZListEntry *entry) {
  // The caller's size must reach through markable, the last field read here. A larger structure is
  // accepted, and whatever follows that field is ignored.
  if (entry == nullptr || entry->size < offsetof(QZListEntry, markable) + sizeof(bool)) {
    return kQZStatusInvalidArgument;
  }
  return guarded([&] {
    QZStatus status = kQZStatusOK;
    const auto keyword = keywordString(entry->keyword, status);
    if (!keyword) {
      return status;
    }
    // Stays an empty handle when no localized name is given. One that is given must pass the same
    // checks as a keyword, so an empty name or one with ";" is refused.
    qz::CFRef<CFStringRef> localized;
    if (entry->localizedName != nullptr) {
      localized = keywordString(entry->localizedName, status);
      if (!localized) {
        return status;
      }
    }
    // Null asks for an identifier made from the keyword; an empty string is not taken as the same
    // wish.
    if (entry->albumID != nullptr && *entry->albumID == '\0') {
      return kQZStatusInvalidArgument;
    }
    // A given identifier is used as it is, without normalization. A made one starts from the NFC
    // keyword, so composed and decomposed spellings lead to the same identifier.
    const auto album =
        qz::makeString(entry->albumID != nullptr ? std::string(entry->albumID)
                                                 : albumIDFor(qz::toUTF8(keyword.get())));
    if (!album) {
      return kQZStatusInvalidArgument;  // not UTF-8
    }
    QZKeywordHandler *h = handler();
    if (h == nullptr) {
      return kQZStatusIOError;
    }
    if (h->isKeywordPresent(keyword.get())) {
      return kQZStatusExists;
    }
    if (!h->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
            keyword.get(), album.get(), entry->deletable, entry->visible, entry->markable,
            localized.get())) {
      // Nothing failed: another process added it meanwhile.
      const QZStatus failure = lastWrite();
      return failure != kQZStatusOK ? failure : kQZStatusExists;
    }
    return kQZStatusOK;
  });
}

extern "C" QZStatus QZListAddKeyword(const char *keyword, const char *albumID) {
  QZListEntry entry{};
  entry.size = sizeof entry;
  // The structure's strings are not const because QZListCopyEntries hands out owned copies in it.
  // QZListAddEntry only reads them, so the casts do not lead to a write. The localized name stays
  // null from the initialization.
  entry.keyword = const_cast<char *>(keyword);
  entry.albumID = const_cast<char *>(albumID);
  entry.visible = true;
  entry.deletable = true;
  entry.markable = true;
  return QZListAddEntry(&entry);
}

extern "C" QZStatus QZListRemoveEntries(const char *keyword, bool force, size_t *removed) {
  return guarded([&] {
    QZStatus status = kQZStatusOK;
    const auto name = keywordString(keyword, status);
    if (!name) {
      return status;
    }
    QZKeywordHandler *h = handler();
    if (h == nullptr) {
      return kQZStatusIOError;
    }
    const ExactEntries found = exactEntries(*h, name.get());
    if (found.count == 0) {
      const QZStatus failure = lastWrite();
      return failure != kQZStatusOK ? failure : kQZStatusNotFound;
    }
    // One protected entry among several equal ones stops the whole removal, before anything is
    // changed.
    if (found.protectedEntry && !force) {
      return kQZStatusNotDeletable;
    }
    const bool dropped = h->removeKeyword(name.get());
    const QZStatus failure = lastWrite();
    // The write status is looked at before dropped, so that a failed write is not reported as a
    // keyword that was not found.
    if (failure != kQZStatusOK) {
      return failure;
    }
    if (!dropped) {  // another process removed it meanwhile
      return kQZStatusNotFound;
    }
    if (removed != nullptr) {
      *removed = found.count;
    }
    return kQZStatusOK;
  });
}

// Never forces, so a protected entry gives kQZStatusNotDeletable.
extern "C" QZStatus QZListRemoveKeyword(const char *keyword) {
  return QZListRemoveEntries(keyword, false, nullptr);
}

extern "C" QZStatus QZListSetVisible(const char *keyword, bool visible) {
  return guarded([&] {
    QZStatus status = kQZStatusOK;
    const auto name = keywordString(keyword, status);
    if (!name) {
      return status;
    }
    QZKeywordHandler *h = handler();
    if (h == nullptr) {
      return kQZStatusIOError;
    }
    // The setter's own result is not used below, so a keyword without an entry has to be noticed
    // here.
    if (exactEntries(*h, name.get()).count == 0) {
      return kQZStatusNotFound;
    }
    h->setVisible_forKeyword(visible, name.get());
    // The outcome belongs to the calling thread's latest edit, so it must be read right after the
    // edit, with no other list edit between.
    return lastWrite();
  });
}

extern "C" QZStatus QZListReset(void) {
  return guarded([&] {
    QZKeywordHandler *h = handler();
    if (h == nullptr) {
      return kQZStatusIOError;
    }
    // Asked before the reset, so without the kit the list is left as it was.
    if (!h->isKitBound()) {
      return kQZStatusNoKit;
    }
    h->restoreFactoryDefaults();
    return lastWrite();
  });
}

extern "C" QZStatus QZListRenameKeywords(const char *const *olds, size_t count,
                                         const char *newKeyword) {
  if (olds == nullptr || count == 0) {
    return kQZStatusInvalidArgument;
  }
  return guarded([&] {
    QZStatus status = kQZStatusOK;
    const auto target = keywordString(newKeyword, status);
    if (!target) {
      return status;
    }
    // The array retains what is appended, so each old handle may go at the end of its turn in the
    // loop.
    const auto array =
        qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    if (!array) {
      return kQZStatusNoMemory;
    }
    // All old keywords are converted before the list is touched: one null or invalid name among
    // them fails the call with nothing renamed.
    for (size_t i = 0; i < count; ++i) {
      const auto old = keywordString(olds[i], status);
      if (!old) {
        return status;
      }
      CFArrayAppendValue(array.get(), old.get());
    }
    switch (QZKeywordListRenameKeywords(array.get(), target.get())) {
    case kQZKeywordListRenamed:
    // A merge counts as success too; the caller is not told which of the two happened.
    case kQZKeywordListRenameMerged:
      return kQZStatusOK;
    case kQZKeywordListRenameNotFound:
      return kQZStatusNotFound;
    case kQZKeywordListRenameFailed:
      break;
    }
    const QZStatus failure = lastWrite();
    // The rename has failed at this point, so an OK from the last write must not be passed on as
    // success.
    return failure != kQZStatusOK ? failure : kQZStatusListNotWritten;
  });
}
