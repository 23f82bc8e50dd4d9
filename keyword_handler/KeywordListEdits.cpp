// Edits of the keyword list. Each reads the stored list, builds the whole new
// list and writes it under the edit lock, so that edits from several threads
// or processes lose nothing (without the lock nothing is written);
// notifications go out after a successful write.
#include "corefoundation/CFBoolean.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"

using namespace qz::keywords;

namespace {

CFBooleanRef boolean(bool value) {
  return value ? kCFBooleanTrue : kCFBooleanFalse;
}

// A mutable copy of the stored list, empty when there is none.
qz::CFRef<CFMutableArrayRef> copyOfList(CFArrayRef stored) {
  if (stored == nullptr) {
    return qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  }
  return qz::adopt(CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, stored));
}

}  // namespace

bool QZKeywordHandler::addKeyword_albumID_deletable_visible_markable_localizedKeyword(
    CFStringRef keyword, CFStringRef albumID, bool deletable, bool visible, bool markable,
    CFStringRef localizedKeyword) {
  if (keyword == nullptr || albumID == nullptr) {
    return false;
  }
  const auto entry = qz::adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 6, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(entry.get(), k_KeywordKey, keyword);
  CFDictionarySetValue(entry.get(), k_AlbumIDKey, albumID);
  CFDictionarySetValue(entry.get(), k_DeletableKey, boolean(deletable));
  CFDictionarySetValue(entry.get(), k_VisibleKey, boolean(visible));
  CFDictionarySetValue(entry.get(), k_MarkableKey, boolean(markable));
  if (localizedKeyword != nullptr) {
    CFDictionarySetValue(entry.get(), k_LocalizedName, localizedKeyword);
  }

  bool written = false;
  {
    ListEdit edit;
    if (!edit.ready()) {
      return false;
    }
    const CFArrayRef stored = edit.stored();
    // Refused when it differs from a stored keyword or localized name only
    // in letter case.
    if (findByName(stored, keyword) != kCFNotFound) {
      return false;
    }
    const auto list = copyOfList(stored);
    CFArrayAppendValue(list.get(), entry.get());
    written = edit.write(list.get());
  }
  if (written) {
    postChange(CFSTR("Added"), keyword);
  }
  return written;
}

bool QZKeywordHandler::removeKeyword(CFStringRef keyword) {
  CFIndex dropped = 0;
  bool written = false;
  {
    ListEdit edit;
    if (!edit.ready()) {
      return false;
    }
    const CFArrayRef stored = edit.stored();
    const auto list =
        qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    const CFIndex count = stored != nullptr ? CFArrayGetCount(stored) : 0;
    for (CFIndex i = 0; i < count; ++i) {
      if (sameString(keywordOf(entryAt(stored, i)), keyword)) {
        ++dropped;
      } else {
        CFArrayAppendValue(list.get(), CFArrayGetValueAtIndex(stored, i));
      }
    }
    // Written also when nothing was dropped (the names are refreshed as by
    // every write).
    written = edit.write(list.get());
  }
  if (!written) {
    return false;
  }
  // After the write, so that an observer that reads the file at once reads
  // the new list: one notification for each dropped entry.
  for (CFIndex i = 0; i < dropped; ++i) {
    postChange(CFSTR("Removed"), keyword);
  }
  return dropped > 0;
}

void QZKeywordHandler::setVisible_forKeyword(bool visible, CFStringRef keyword) {
  ListEdit edit;
  if (!edit.ready()) {
    return;
  }
  const auto list = copyOfList(edit.stored());
  const CFIndex count = CFArrayGetCount(list.get());
  for (CFIndex i = 0; i < count; ++i) {
    const CFDictionaryRef entry = entryAt(list.get(), i);
    if (sameString(keywordOf(entry), keyword)) {
      const auto changed = qz::adopt(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, entry));
      CFDictionarySetValue(changed.get(), k_VisibleKey, boolean(visible));
      CFArraySetValueAtIndex(list.get(), i, changed.get());
      break;
    }
  }
  edit.write(list.get());
}
