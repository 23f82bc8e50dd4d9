// Renaming and merging entries of the keyword list, for hosts that rename a
// keyword on their files too. One edit under the edit lock: the entries
// found for the old keywords become one entry for the new keyword, at the
// place of the first of them, keeping its album identifier, flags and every
// other key; its localized name is made afresh, as by every write.
#include "keyword_handler/KeywordListStatus.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"

#include <vector>

using namespace qz::keywords;

namespace {

// Whether the entry's "Keyword" is one of the old keywords, once both are
// lower-cased (the letter-case rule of the lookup by name).
bool isOld(CFDictionaryRef entry, const std::vector<std::u16string> &oldLowered) {
  const CFStringRef keyword = keywordOf(entry);
  if (keyword == nullptr) {
    return false;
  }
  const std::u16string lowered = qz::keywords::lowered(keyword);
  for (const auto &old : oldLowered) {
    if (old == lowered) {
      return true;
    }
  }
  return false;
}

}  // namespace

QZKeywordListRenameResult QZKeywordListRenameKeywords(CFArrayRef oldKeywords,
                                                      CFStringRef newKeyword) {
  if (oldKeywords == nullptr || newKeyword == nullptr || CFStringGetLength(newKeyword) == 0) {
    return kQZKeywordListRenameFailed;
  }
  std::vector<std::u16string> oldLowered;
  for (CFIndex i = 0; i < CFArrayGetCount(oldKeywords); ++i) {
    const void *old = CFArrayGetValueAtIndex(oldKeywords, i);
    if (old != nullptr && CFGetTypeID(old) == CFStringGetTypeID()) {
      oldLowered.push_back(lowered(static_cast<CFStringRef>(old)));
    }
  }
  const std::u16string newLowered = lowered(newKeyword);

  std::vector<qz::CFRef<CFStringRef>> dropped;
  QZKeywordListRenameResult result = kQZKeywordListRenameNotFound;
  {
    ListEdit edit;
    if (!edit.ready()) {
      return kQZKeywordListRenameFailed;
    }
    const CFArrayRef stored = edit.stored();
    const CFIndex count = stored != nullptr ? CFArrayGetCount(stored) : 0;
    // The new keyword may already have an entry of its own (by its keyword
    // or its localized name): the old entries then merge into it.
    bool newExists = false;
    for (CFIndex i = 0; i < count && !newExists; ++i) {
      const CFDictionaryRef entry = entryAt(stored, i);
      if (entry == nullptr || isOld(entry, oldLowered)) {
        continue;
      }
      const CFStringRef keyword = keywordOf(entry);
      const CFStringRef localized = stringValue(entry, k_LocalizedName);
      newExists = (keyword != nullptr && lowered(keyword) == newLowered) ||
                  (localized != nullptr && lowered(localized) == newLowered);
    }
    const auto list =
        qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    bool renamed = false;
    for (CFIndex i = 0; i < count; ++i) {
      const CFDictionaryRef entry = entryAt(stored, i);
      if (entry == nullptr || !isOld(entry, oldLowered)) {
        CFArrayAppendValue(list.get(), CFArrayGetValueAtIndex(stored, i));
        continue;
      }
      dropped.push_back(qz::retain(keywordOf(entry)));
      if (newExists || renamed) {
        continue;
      }
      const auto changed = qz::adopt(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, entry));
      CFDictionarySetValue(changed.get(), k_KeywordKey, newKeyword);
      // Without it, the write gives the entry the localized name of its new
      // keyword.
      CFDictionaryRemoveValue(changed.get(), k_LocalizedName);
      CFArrayAppendValue(list.get(), changed.get());
      renamed = true;
    }
    if (dropped.empty()) {
      return kQZKeywordListRenameNotFound;
    }
    if (!edit.write(list.get())) {
      return kQZKeywordListRenameFailed;
    }
    result = renamed ? kQZKeywordListRenamed : kQZKeywordListRenameMerged;
  }
  // After the write, as every edit posts: the old keywords went, the new one
  // came (when it was not there already).
  for (const auto &old : dropped) {
    postChange(CFSTR("Removed"), old.get());
  }
  if (result == kQZKeywordListRenamed) {
    postChange(CFSTR("Added"), newKeyword);
  }
  return result;
}
