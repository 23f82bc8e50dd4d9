// Helpers shared by the keyword list store and its queries: typed access to
// keyword entries (a file edited by hand may hold anything), the lookup by
// name, the fixed paths and the kit bundle as a resource bundle.
#pragma once

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"
#include "foundation/FileLock.h"

#include <string>
#include <unordered_map>

namespace qz::keywords {

// Borrowed value of key when it is a string; null when missing or of
// another type.
CFStringRef stringValue(CFDictionaryRef dict, CFStringRef key);
// Borrowed value of key when it is an array; null otherwise.
CFArrayRef arrayValue(CFDictionaryRef dict, CFStringRef key);
// The entry at index when it is a dictionary; null otherwise.
CFDictionaryRef entryAt(CFArrayRef list, CFIndex index);
// The "Keyword" of an entry: null for an entry that is no dictionary or has
// no string keyword (such an entry is passed over by every query).
CFStringRef keywordOf(CFDictionaryRef entry);
// A flag by its truth value: a boolean, or a number (zero is false). A
// missing flag, or one of another type, answers missingValue.
bool flagValue(CFDictionaryRef entry, CFStringRef key, bool missingValue);

// Full Unicode lower-casing (root rules) as UTF-16 units.
std::u16string lowered(CFStringRef str);
// Whether two strings are equal unit for unit (null equals nothing).
bool sameString(CFStringRef a, CFStringRef b);

// Index of the first entry the lookup by name finds for name: its
// "Keyword", or else its "Localized", equals name once both are
// lower-cased. kCFNotFound when none does, list or name is absent.
CFIndex findByName(CFArrayRef list, CFStringRef name);

// The lookup by name prepared for many names over one list: each lower-cased
// keyword and localized name maps to the first entry holding it.
class NameIndex {
public:
  explicit NameIndex(CFArrayRef list);
  // As findByName(list, name).
  CFIndex find(CFStringRef name) const;
  CFIndex findLowered(const std::u16string &loweredName) const;

private:
  std::unordered_map<std::u16string, CFIndex> first_;
};

// The keywords of list's entries, in order, as viewableKeywords (every
// entry), visibleKeywords (judged by the first entry the lookup by name
// finds for the keyword) and markableKeywords (its own "Markable" missing or
// true) pick them; null when none qualifies or list is null.
CFRef<CFArrayRef> viewableIn(CFArrayRef list);
CFRef<CFArrayRef> visibleIn(CFArrayRef list);
CFRef<CFArrayRef> markableIn(CFArrayRef list);

// ~/Library/Preferences/com.qz.Tessaly.keywords.plist, and the old name of
// the same file; null when there is no home folder.
CFRef<CFStringRef> preferencesFilePath();
CFRef<CFStringRef> oldPreferencesFilePath();
// Makes the folder of the keyword preferences file (the user's own, 0700)
// when it is missing, as a home on this system need not have one; answers
// whether it is there.
bool ensurePreferencesFolder();
// The kit bundle opened as a resource bundle (a new object each call); null
// when nothing is installed at its path.
CFRef<CFBundleRef> openKitBundle();
// The kit's translation of key from its default strings table (the key
// itself without one).
CFRef<CFStringRef> kitTranslation(CFBundleRef kit, CFStringRef key);

// The keyword preferences file parsed (a dictionary at the top), or null.
CFRef<CFDictionaryRef> readPreferencesFile();

// One edit of the keyword preferences file. Made, it holds the lock that
// serialises edits across threads and processes (on
// "com.qz.Tessaly.keywords.plist.lock" beside the file: a regular file,
// never followed through a link, created 0600) and the file as read under
// it. Without the lock (anything but a regular file at its path, a folder
// that refuses it), or when the file could not be read (too many open
// files, no memory, an I/O error, no permission), the edit is not ready
// and writes nothing.
class ListEdit {
public:
  ListEdit();
  ListEdit(const ListEdit &) = delete;
  ListEdit &operator=(const ListEdit &) = delete;

  // Ready: the lock is held and the file was read (or is not there, or was
  // read and is no keyword list).
  bool ready() const { return lock_.held() && !readFailed_; }
  // The file as read (a dictionary at the top), or null.
  CFDictionaryRef file() const { return file_.get(); }
  // Its "CustomKeywords", or null.
  CFArrayRef stored() const;
  // Writes keywords with the localization refresh. Something at the path
  // that is no keyword list is first kept beside the file (never replaced
  // unread); when it cannot be kept, nothing is written. Answers whether
  // the file now holds the list; the outcome is recorded for
  // QZKeywordListLastWriteOutcome.
  // kit: the kit bundle already open, for the fresh names (null: opened
  // when needed).
  bool write(CFArrayRef keywords, CFBundleRef kit = nullptr);

private:
  FileLock lock_;
  CFRef<CFDictionaryRef> file_;
  // Something is at the path that does not read as a keyword list.
  bool unreadable_ = false;
  // What is at the path could not be read (an open or a read failed): it
  // is never replaced nor kept aside, and the edit writes nothing.
  bool readFailed_ = false;
};

// The top-level dictionary a write of keywords stores (the localization
// refresh applied), given the file as read before it (may be null).
// The fresh names come from kit when given (else it is opened when needed).
CFRef<CFDictionaryRef> storedForm(CFArrayRef keywords, CFDictionaryRef previousFile,
                                  CFBundleRef kit = nullptr);
// The kit's factory keyword list, or null.
// kit: the kit bundle already open (null: opened for this read).
CFRef<CFArrayRef> readFactoryList(CFBundleRef kit = nullptr);
// The first of the host's preferred localizations, or null.
CFRef<CFStringRef> hostLanguage();
// Posts the change notification with the user info {key: value}.
void postChange(CFStringRef key, CFTypeRef value);

}  // namespace qz::keywords
