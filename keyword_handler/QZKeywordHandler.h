/// @file QZKeywordHandler.h
/// QZKeywordHandler: the class through which a host tags image files and keeps
/// the user's keyword list.
///
/// The process holds one instance, from sharedKeywordMarker(). It binds the
/// kit entry points by name from the keywords kit bundle and tags files by
/// path through them; it keeps the keyword list in the keyword preferences
/// file (~/Library/Preferences/com.qz.Tessaly.keywords.plist), seeded from
/// the kit's factory list, and announces additions, removals and resets with
/// the distributed notification QZKeywordPreferencesChangedNotification.
///
/// Ownership: arguments are borrowed (null means absent); every object handed
/// back is new and held by an owning qz::CFRef (empty means absent). No list
/// is handed back empty: where nothing qualifies the result is absent.
///
/// No operation reports an error, raises or prints: each answers a boolean,
/// an object or absent (keyword_handler/KeywordListStatus.h tells a host
/// what the list's writes met). Operations may be called from any thread.
/// Edits of the keyword list are serialised across threads and processes by
/// an advisory lock on "com.qz.Tessaly.keywords.plist.lock" beside the
/// preferences file; without that lock (anything but a regular file at its
/// path) an edit writes nothing. Queries take no lock (the file is always
/// replaced whole). A file at the preferences path that cannot be read as a
/// keyword list counts as no stored list, and is never replaced unread: the
/// first write keeps it beside the file, or writes nothing when it cannot.
///
/// Without the kit (nothing at the kit bundle's path: for an install under a
/// root of its own, QZKEYWORDS_ROOT not set to it when the host runs; or an
/// executable that does not load) isKitBound() is false and every per-file
/// operation fails with errno ENOENT. The keyword list still works on the
/// stored list alone: there is no factory list, so the set-up writes only a
/// list already stored, restoreFactoryDefaults() does nothing, an addition
/// goes to the stored list (a new one when none is stored), and
/// removeKeyword() and setVisible_forKeyword() without a stored list write an
/// empty one.
///
/// @see @ref errors_handler "Errors and results": what each result means, and the
/// QZStatus it stands for.
#pragma once

#include "appkit/Image.h"
#include "carbon/Files.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"
#include "keyword_handler/QZKeywordHandlerKit.h"
#include "kit/FileSearch.h"
#include "kit/QZKeywordsExport.h"
#include "kit/QZKeywordsKit.h"

#include <cstdint>

/// Keys of a keyword entry. (References, so that a host executable reads the
/// component's own objects whatever the linker does with exported data.)
extern QZ_EXPORT const CFStringRef &k_KeywordKey;     ///< "Keyword": string, required
extern QZ_EXPORT const CFStringRef &k_AlbumIDKey;     ///< "AlbumID": string
extern QZ_EXPORT const CFStringRef &k_DeletableKey;   ///< "Deletable": boolean
extern QZ_EXPORT const CFStringRef &k_VisibleKey;     ///< "Visible": boolean
extern QZ_EXPORT const CFStringRef &k_MarkableKey;    ///< "Markable": boolean
extern QZ_EXPORT const CFStringRef &k_LocalizedName;  ///< "Localized": string
/// Top-level keys of the keyword preferences file.
extern QZ_EXPORT const CFStringRef &kQZCustomKeywordsKey;  ///< "CustomKeywords": the list
extern QZ_EXPORT const CFStringRef &k_Language;            ///< "Language": the host's language
/// Name of the change notification. Its user info holds one key: "Added" (the
/// keyword), "Removed" (the keyword, once per removed entry) or "Reset" (true).
extern QZ_EXPORT const CFStringRef &QZKeywordPreferencesChangedNotification;

/// A kit entry point bound by name whose signature the handler never relies
/// on (it is bound and never called).
typedef void (*QZUnusedKitProcPtr)(void);

/// The keyword handler: tags files by path through the kit and keeps the
/// user's keyword list (see QZKeywordHandler.h for its rules).
class QZ_EXPORT QZKeywordHandler {
public:
  /// A separately made instance, with every field absent (nothing is bound,
  /// nothing read or written). The host uses sharedKeywordMarker(); a
  /// separate instance is ended with dealloc().
  QZKeywordHandler();
  QZKeywordHandler(const QZKeywordHandler &) = delete;
  QZKeywordHandler &operator=(const QZKeywordHandler &) = delete;

  // --- The class --------------------------------------------------------

  /// The single instance: made on the first call, which binds the kit entry
  /// points and sets up the keyword list; every later call answers the same
  /// instance at once. Safe to call from several threads at once. Null only
  /// when the instance cannot be made; the next call then tries again.
  static QZKeywordHandler *sharedKeywordMarker();
  /// Runs once per process, before any other operation of the class (every
  /// entry of the class calls it): moves the old preferences file
  /// ~/Library/Preferences/com.qz.keywords.plist to the keyword preferences
  /// file's name, never over an existing file.
  static void initialize();

  /// Makes the bundle object for the kit bundle and, unless its executable
  /// was already loaded in the process, loads it and binds the nine entry
  /// points by name (a name the executable does not export stays unbound).
  void initFunctionPointers();
  /// Hands the stored list, or else the kit's factory list, to setKeywords().
  void initDefaultKeywordList();
  /// Ends a separately made instance: unloads the kit's executable if this
  /// instance loaded it, releases the bundle object and frees the instance.
  /// Does nothing on the shared instance, which lives as long as the process.
  void dealloc();

  /// Reference counting and copying change nothing: the instance is never
  /// copied and never ended by its users.
  QZKeywordHandler *autorelease();  ///< this instance
  void release();                    ///< does nothing
  std::uint32_t retainCount() const;  ///< always 4294967295
  QZKeywordHandler *retain();        ///< this instance
  QZKeywordHandler *copyWithZone(void *zone);  ///< this instance; zone is not used

  // --- The keyword list store ---------------------------------------------

  /// The full path of the keyword preferences file, built afresh.
  qz::CFRef<CFStringRef> getKeywordsPrefsFilePath() const;
  /// The stored list ("CustomKeywords" of the preferences file), or absent.
  qz::CFRef<CFArrayRef> getCustomKeywords() const;
  /// The kit's factory keyword list, or absent.
  qz::CFRef<CFArrayRef> defaultKeywords() const;
  /// Writes the list to the preferences file, atomically, refreshing the
  /// localized names when the host's language changed (or is unknown) and
  /// for entries without one. An absent list writes nothing, and so does an
  /// edit without its lock or over an unreadable file that cannot be kept
  /// aside.
  void setKeywords(CFArrayRef keywords);
  /// Posts the change notification with the user info (may be absent).
  void notifyKeywordListChange(CFDictionaryRef userInfo);
  /// Replaces the stored list by the factory list and posts {"Reset": true}
  /// after a successful write; without a factory list nothing happens.
  void restoreFactoryDefaults();

  // --- Keyword list queries (lookup by name: "Keyword", else "Localized",
  // without regard to case; the first entry found answers) ------------------

  /// The entry the lookup by name finds (a copy), or absent.
  qz::CFRef<CFDictionaryRef> infoForKeyword(CFStringRef name) const;
  /// Whether the lookup by name finds an entry.
  bool isKeywordPresent(CFStringRef name) const;
  bool canKeywordBeDeleted(CFStringRef name) const;  ///< true when not found or unflagged
  bool canKeywordBeMarked(CFStringRef name) const;   ///< false when not found or unflagged
  bool isKeywordVisible(CFStringRef name) const;     ///< true when not found or unflagged
  /// The entry's "Localized", else the kit's translation of name, else name.
  qz::CFRef<CFStringRef> localizedKeywordFor(CFStringRef name) const;
  /// Whether a stored entry's "AlbumID" contains albumID (letter case counts).
  bool isAlbumIDPresent(CFStringRef albumID) const;
  /// The "Keyword" of the first factory entry whose "AlbumID" contains
  /// albumID; albumID itself when none does or there is no factory list.
  qz::CFRef<CFStringRef> keywordForAlbumID(CFStringRef albumID) const;
  /// The kit's image "<keyword>.tif", else its "CustomKeyword.tif", else absent.
  qz::CFRef<QZImageRef> iconForKeyword(CFStringRef keyword) const;
  /// The "Keyword" of every entry / of each visible one / of each whose own
  /// "Markable" is missing or true; absent when none qualifies.
  qz::CFRef<CFArrayRef> viewableKeywords() const;
  /// The "Keyword" of each visible entry (see viewableKeywords()).
  qz::CFRef<CFArrayRef> visibleKeywords() const;
  /// The "Keyword" of each entry whose own "Markable" is missing or true.
  qz::CFRef<CFArrayRef> markableKeywords() const;

  // --- Keyword list edits -------------------------------------------------

  /// Appends a new entry and posts {"Added": keyword}. False, with nothing
  /// written or posted, when the keyword or album identifier is absent, the
  /// lookup by name already finds the keyword, or the write failed.
  bool addKeyword_albumID_deletable_visible_markable_localizedKeyword(CFStringRef keyword,
                                                                      CFStringRef albumID,
                                                                      bool deletable, bool visible,
                                                                      bool markable,
                                                                      CFStringRef localizedKeyword);
  /// Drops every entry whose "Keyword" equals keyword exactly, writes the
  /// list and then posts {"Removed": keyword} once per dropped entry. True
  /// when at least one entry was dropped and the list was written.
  bool removeKeyword(CFStringRef keyword);
  /// Sets "Visible" of the first entry whose "Keyword" equals keyword exactly,
  /// and writes the list (also when none matches). Posts nothing.
  void setVisible_forKeyword(bool visible, CFStringRef keyword);

  // --- The kit and the keywords it can store ------------------------------

  /// Whether the kit's entry points that the per-file operations call (add,
  /// remove, read and test) are bound: false without the kit (see above), or
  /// when its executable was loaded by something else before the instance
  /// was made. Decided once, when the instance is made.
  bool isKitBound() const;
  /// Whether the keyword is stored as one keyword and reads back as itself
  /// (QZKeywordStringIsStorable): not empty, no ";" (the stored form's
  /// separator, which has no escape), no control character, convertible to
  /// UTF-8. The per-file operations store any keyword regardless.
  static bool isKeywordStorable(CFStringRef keyword);

  // --- Per-file keyword operations ----------------------------------------
  //
  // errno after each: 0 on success (true); on false, why: ENOENT without the
  // kit (isKitBound() false) or with nothing at the path, EINVAL for an
  // absent keyword or path, else as each says.

  /// True when afterwards the file carries the keyword: it already did (in any
  /// letter case), or the kit wrote it; the file's attributes (type,
  /// permissions, owner, group, modification date) are then written back as
  /// they were, setting only what changed. False when the kit's entry point
  /// is not bound, keyword or path is absent, nothing exists at the path, or
  /// the kit's write failed. The test for the keyword and the kit's write are
  /// made under one hold of the file's lock (that of the kit's writes), so
  /// that writers at the same time store the keyword once. On a failed write
  /// errno holds the kit's status where it is an error number (EACCES, a
  /// refusal, status 13; EROFS; EBUSY: another writer kept the file's lock
  /// for the whole wait; ESTALE: the file was replaced while being tagged;
  /// 0: the kit wrote nothing, e.g. beside a stored value that is not UTF-8).
  /// A keyword holding ";" is stored unchanged and reads back as two or more
  /// keywords ("x;y" gives "x" and "y"; the test beforehand looks for "x;y"
  /// as one and never finds it); isKeywordStorable() tells beforehand.
  bool addKeyword_toFile(CFStringRef keyword, CFStringRef path);
  /// As addKeyword_toFile, for a caller whose rule finds more keywords to be
  /// one than letter case does: carries(keywords, context) is asked first
  /// (whenever the file could be locked), with the file's keywords as the
  /// test reads them (split as the kit splits them; null when there is no
  /// readable value), under the same hold of the lock, and where it finds the
  /// keyword nothing is written either.
  /// *written (may be null) tells whether the kit wrote the keyword. The
  /// file is read once for both tests.
  bool addKeyword_toFile_unlessCarried(CFStringRef keyword, CFStringRef path,
                                       bool (*carries)(CFArrayRef keywords, void *context),
                                       void *context, bool *written);
  /// True when afterwards the file no longer carries the keyword: its value
  /// reads as keywords and did not carry it (in any letter case), or the kit
  /// removed every occurrence. False as for addKeyword_toFile, and when the
  /// stored value exists but cannot be read (errno from the read: EACCES,
  /// ...) or is not UTF-8 (EILSEQ), since then the keyword may be there.
  /// A keyword holding ";" is compared with single stored keywords, so it is
  /// never found: true, nothing removed.
  bool removeKeyword_fromFile(CFStringRef keyword, CFStringRef path);
  /// The file's keywords as the kit splits them (an empty last element for a
  /// value ending in ";"), or absent: errno 0 when the file has no keywords,
  /// ENOENT without the kit or with nothing at the path, EINVAL for an
  /// absent path.
  qz::CFRef<CFArrayRef> keywordsForFile(CFStringRef path) const;
  /// Whether the file carries the keyword, ignoring letter case (errno on
  /// false as for keywordsForFile, EINVAL for an absent keyword).
  bool file_hasKeyword(CFStringRef path, CFStringRef keyword) const;
  /// Whether the file carries "Favorites" exactly.
  bool isFavorite(CFStringRef path) const;
  /// Whether keyword is "Favorites" exactly.
  bool isKeywordFavorite(CFStringRef keyword) const;

  // --- ErrorDialogs ---------------------------------------------------------

  /// Shows a modal alert with the title, the description (plain text) and
  /// one button "OK", each translated through the host's strings table
  /// "Localized"; returns when the user has dismissed it. The texts are plain
  /// text (never a format, never markup). Shown as QZRunAlertPanel shows it:
  /// in a host that runs GTK 3, a GTK 3 dialog in the process; in any other
  /// host with a display (GTK 4, Qt, no toolkit) the same dialog from a
  /// helper process, so no second toolkit is loaded; else on the terminal.
  void displayErrorTitle_description(CFStringRef title, CFStringRef description);

private:
  ~QZKeywordHandler();

  /// HasKeyword on a reference already made; false when it is not bound or
  /// keyword is absent.
  bool fileHasKeyword(const FSRef &ref, CFStringRef keyword) const;

  /// The kit entry points, or null where unbound.
  AddKeywordToFileProcPtr m_fpAddKeywordToFile = nullptr;
  RemoveKeywordFromFileProcPtr m_fpRemoveKeywordFromFile = nullptr;
  GetKeywordsForFileProcPtr m_fpGetKeywordsForFile = nullptr;
  MarkAsFavoriteProcPtr m_fpMarkAsFavorite = nullptr;
  UnmarkAsFavoriteProcPtr m_fpUnmarkAsFavorite = nullptr;
  IsFavoriteProcPtr m_fpIsFavorite = nullptr;
  QZUnusedKitProcPtr m_fpGetDefaultKeywords = nullptr;
  GetFilesWithKeywordProcPtr m_fpGetFilesWithKeyword = nullptr;
  HasKeywordProcPtr m_fpHasKeyword = nullptr;
  /// The kit bundle as a loadable bundle, owned; null when none was made.
  CFBundleRef m_pKeywordsBundle = nullptr;

  friend class QZKeywordHandlerTestAccess;
};
