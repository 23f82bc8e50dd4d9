/// @file QZEngine.h
/// @brief The keyword engine: what the qzkeywords tool does, for any host.
///
/// The engine is the public C interface of libqzkeywords for work beyond
/// the designed per-file calls: the same-keyword rule, keyword checks,
/// edits of a file's keywords made under the file's item lock (add and
/// remove several, set, clear, copy, rename, merge), the query language,
/// walks over folders with a pool of threads, bulk edits with progress and
/// cancellation, keyword counts, and edits of the user's keyword list.
///
/// Conventions of every call declared here:
/// - Text is UTF-8, zero-terminated; paths are bytes passed to the system
///   as they are.
/// - Every call answers a ::QZStatus (kQZStatusOK, 0, on success);
///   QZStatusMessage() turns one into a translated sentence. On failure
///   nothing is stored through an output pointer, and no output needs to be
///   released.
/// - What a call hands back through a `char **`, a ::QZStringList or an
///   array of structs is new, owned by the caller and released with the
///   call the documentation names (QZFree(), QZStringListRelease(), ...).
/// - Structs that may grow begin with a `size` field: set it to
///   `sizeof(the struct)` (the QZ_INIT_... macros do); the engine reads
///   only the fields that size covers, so a host built against an older
///   header keeps working.
/// - Every call may be made from any thread. Callbacks are called from the
///   engine's threads, never two at once for one run, never after the call
///   that took them has returned.
#pragma once

#include "engine/QZStatus.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// @name Memory
/// @{

/// Releases a string or buffer the engine handed back. Null is ignored.
QZ_EXPORT void QZFree(void *pointer);

/// A list of UTF-8 strings handed back by the engine.
typedef struct QZStringList {
  size_t count;       ///< Number of strings.
  char **strings;     ///< strings[0..count), each zero-terminated.
} QZStringList;

/// Releases the strings of a list and empties it (count 0, strings null);
/// a list already empty, or null, is left alone. Reusing a list without
/// releasing it first leaks its strings.
QZ_EXPORT void QZStringListRelease(QZStringList *list);

/// @}

/// @name Keywords: the same-keyword rule and the checks
/// @{

/// Why a text cannot be a keyword (QZKeywordCheck() answers it).
typedef enum QZKeywordProblem {
  kQZKeywordFine = 0,          ///< It can be stored and read back as one keyword.
  kQZKeywordEmpty = 1,         ///< Empty.
  kQZKeywordNotUTF8 = 2,       ///< Not well-formed UTF-8.
  kQZKeywordHasSeparator = 3,  ///< Holds ";", which the attribute stores between keywords.
  kQZKeywordHasControl = 4,    ///< Holds a control character (a line break, a tab, ...).
  kQZKeywordTooLong = 5,       ///< Longer than the attribute can hold.
} QZKeywordProblem;

/// Checks whether text can be a keyword; *problem (may be null) tells why
/// not. Answers kQZStatusOK or kQZStatusInvalidKeyword.
QZ_EXPORT QZStatus QZKeywordCheck(const char *text, QZKeywordProblem *problem);

/// The keyword as it is stored: text in Unicode NFC. Answers
/// kQZStatusInvalidKeyword when QZKeywordCheck() refuses it. Release
/// *normalized with QZFree().
QZ_EXPORT QZStatus QZKeywordCopyNormalized(const char *text, char **normalized);

/// The key under which keywords are the same keyword: the canonical
/// caseless form (NFC of the full case folding of the NFD form), so that
/// canonically equivalent spellings in any letter case share one key.
/// Release *key with QZFree().
QZ_EXPORT QZStatus QZKeywordCopyKey(const char *text, char **key);

/// Whether a and b are the same keyword by the rule of QZKeywordCopyKey().
/// Text that is not UTF-8 is the same only as the identical bytes.
QZ_EXPORT bool QZKeywordsAreSame(const char *a, const char *b);

/// The NFC form of any UTF-8 text (a keyword or not: no check beyond
/// well-formedness; a text too long for a keyword is normalized too).
/// Answers kQZStatusInvalidArgument for null arguments or text that is not
/// well-formed UTF-8. Release *nfc with QZFree().
QZ_EXPORT QZStatus QZTextCopyNFC(const char *text, char **nfc);

/// Splits a stored keyword value (the attribute's text, every keyword
/// followed by ";") into its keywords, as the kit reads them. value need
/// not be terminated: length bytes are read.
QZ_EXPORT QZStatus QZKeywordValueSplit(const char *value, size_t length, QZStringList *keywords);

/// @}

/// @name One file's keywords
/// Every edit of one file reads the stored value and writes the new one
/// under one hold of the file's item lock (the lock every writer of the
/// kit takes), so that no other writer's keyword is lost in between.
/// Keywords given are checked (kQZStatusInvalidKeyword otherwise) and
/// matched by the same-keyword rule; duplicates among them count once.
/// @{

/// Flags of the edits.
enum {
  /// Work out what would change; write nothing.
  kQZEditDryRun = 1u << 0,
  /// What changed need not be known: where the kit's own test decides as
  /// the same-keyword rule does, an add or a removal goes straight to the
  /// kit's per-file call (the fastest way). The result's lists then stay
  /// empty and changed is true for every file edited.
  kQZEditFast = 1u << 1,
};

/// What an edit did (or, with kQZEditDryRun, would do) to one file.
typedef struct QZEditResult {
  size_t size;           ///< sizeof(QZEditResult), set by the caller.
  bool changed;          ///< Whether the stored value changed.
  QZStringList added;    ///< Keywords added, as stored.
  QZStringList removed;  ///< Keywords taken out, as they were stored.
  int errorNumber;       ///< errno of the failed system call, or 0.
  /// With a failure about one of the keywords given: that keyword (in NFC;
  /// one the checks refused, as given), else null.
  char *failedKeyword;
} QZEditResult;
#define QZ_INIT_EDIT_RESULT {sizeof(QZEditResult), false, {0, 0}, {0, 0}, 0, 0}

/// Releases the lists of a result (the struct itself is the caller's).
/// A failed edit fills the result too (what it did before it failed, the
/// errno, the keyword): release it whatever the status.
QZ_EXPORT void QZEditResultRelease(QZEditResult *result);

/// The file's keywords, in their stored order (an empty list for a file
/// without any). Release with QZStringListRelease().
QZ_EXPORT QZStatus QZFileCopyKeywords(const char *path, QZStringList *keywords);

/// Adds each of keywords[0..count) that the file does not carry yet.
/// result may be null.
QZ_EXPORT QZStatus QZFileAddKeywords(const char *path, const char *const *keywords, size_t count,
                                     unsigned flags, QZEditResult *result);

/// Removes every stored keyword that is the same as one of keywords.
QZ_EXPORT QZStatus QZFileRemoveKeywords(const char *path, const char *const *keywords,
                                        size_t count, unsigned flags, QZEditResult *result);

/// Makes the file carry exactly keywords, in that order and as given (in
/// NFC): a stored keyword that is the same as one of them but spelled
/// otherwise ("beach" for "Beach") is replaced by the spelling given, and
/// the result lists it as removed and the given one as added.
QZ_EXPORT QZStatus QZFileSetKeywords(const char *path, const char *const *keywords, size_t count,
                                     unsigned flags, QZEditResult *result);

/// Removes every keyword of the file.
QZ_EXPORT QZStatus QZFileClearKeywords(const char *path, unsigned flags, QZEditResult *result);

/// Adds the keywords of source to path (with kQZCopyReplace: makes path
/// carry exactly the keywords of source).
enum { kQZCopyReplace = 1u << 8 };
QZ_EXPORT QZStatus QZFileCopyKeywordsFrom(const char *path, const char *source, unsigned flags,
                                          QZEditResult *result);

/// Renames: every stored keyword that is the same as one of olds is
/// replaced by newKeyword, once, at the place of the first. With one old
/// keyword this is a rename, with several a merge.
QZ_EXPORT QZStatus QZFileRenameKeywords(const char *path, const char *const *olds, size_t count,
                                        const char *newKeyword, unsigned flags,
                                        QZEditResult *result);

/// @}

/// @name Queries
/// The query language of `qzkeywords find`: keywords joined by "and", "or"
/// and "not", with parentheses; a keyword is a run of words or "quoted
/// text" (\" and \\ inside quotes). Operator words in any letter case.
/// @{

typedef struct QZQuery QZQuery;

/// Why a query did not parse.
typedef struct QZQueryError {
  size_t size;      ///< sizeof(QZQueryError), set by the caller.
  size_t offset;    ///< Byte offset in the text that the error is about.
  char *message;    ///< Translated message (release with QZFree()), or null.
  /// A translated hint for the user (how to write a keyword that holds an
  /// operator word or a parenthesis), or null. Release with QZFree().
  char *hint;
  /// Whether offset is worth showing: false for a query of one keyword that
  /// could never be stored, and for text that is not UTF-8.
  bool pointsAtPlace;
  /// The terminal column of offset: how many columns the text before it
  /// takes on a terminal (a wide or full-width character two, a combining
  /// mark and U+200B none, every other character or ill-formed byte one),
  /// for a caret under the place.
  size_t column;
} QZQueryError;
#define QZ_INIT_QUERY_ERROR {sizeof(QZQueryError), 0, 0, 0, false, 0}

/// Parses text into *query (release with QZQueryRelease()). Answers
/// kQZStatusQuerySyntax with error (may be null) filled in when it does not
/// parse, kQZStatusInvalidKeyword when one of its keywords could never be
/// stored.
QZ_EXPORT QZStatus QZQueryCreate(const char *text, QZQuery **query, QZQueryError *error);

/// The query that finds the items without keywords.
QZ_EXPORT QZStatus QZQueryCreateUntagged(QZQuery **query);

/// Releases a query. Null is ignored.
QZ_EXPORT void QZQueryRelease(QZQuery *query);

/// Whether a stored keyword value (length bytes, need not be terminated;
/// empty for an item without keywords) is found by the query. Safe from
/// several threads at once on one query.
QZ_EXPORT bool QZQueryMatchesValue(const QZQuery *query, const char *value, size_t length);

/// Whether the file's keywords are found by the query.
QZ_EXPORT QZStatus QZQueryMatchesFile(const QZQuery *query, const char *path, bool *matches);

/// When the whole text of the query was read as a query but would also be
/// one plain keyword ("rock and roll"), that keyword in *literal (release
/// with QZFree()); otherwise *literal is set to null. The query looks for
/// that keyword too (QZQueryLiteralSeen()), so that a host can tell the
/// user how to find it.
QZ_EXPORT QZStatus QZQueryCopyLiteral(const QZQuery *query, char **literal);

/// Whether a value that this query evaluated (QZQueryMatchesValue(),
/// QZQueryMatchesFile(), QZFind()) carried the literal keyword of
/// QZQueryCopyLiteral() as one keyword. False for a null query.
QZ_EXPORT bool QZQueryLiteralSeen(const QZQuery *query);

/// @}

/// @name Walks, bulk edits and counts
/// @{

/// Options of the runs over many items. Zero-initialized fields mean the
/// default.
typedef struct QZRunOptions {
  size_t size;        ///< sizeof(QZRunOptions), set by the caller.
  unsigned threads;   ///< Worker threads; 0: one for each processor.
  /// With a folder among the paths: the regular files below it (links
  /// below it are not followed; XMP sidecars are never edited), each
  /// folder's files before its subfolders, names in byte order. Without
  /// it a folder named is itself the item.
  bool recursive;
  bool withFolders;   ///< With recursive: the folders themselves too.
  /// Called now and then from one thread with the items done and the items
  /// in all (0 while still counting). May be null.
  void (*progress)(void *context, size_t done, size_t total);
  /// Asked between items; answer true to stop the run (each item is done
  /// whole or not at all). May be null.
  bool (*cancelled)(void *context);
  void *context;      ///< Passed to the callbacks.
  /// QZEditFiles(): edited hears of the items in their order (the outcomes
  /// of items done ahead of their turn are held back until then).
  /// QZRunFiles(): job is called for one item at a time, in their order.
  bool ordered;
  /// QZRunFiles() with recursive: the XMP sidecar files below a folder
  /// ("*.xmp" in any letter case) are items too. QZEditFiles() never edits
  /// them, whatever this says.
  bool withSidecars;
} QZRunOptions;
#define QZ_INIT_RUN_OPTIONS {sizeof(QZRunOptions), 0, false, false, 0, 0, 0, false, false}

/// What a run did.
typedef struct QZRunSummary {
  size_t size;        ///< sizeof(QZRunSummary), set by the caller.
  size_t items;       ///< Items in the run.
  size_t done;        ///< Items done (all unless cancelled).
  size_t changed, unchanged, failed;
  bool cancelled;     ///< Stopped by the cancelled callback.
  /// QZEditFiles() with kQZEditFast: whether the edits went straight to the
  /// kit's per-file call (the kit's test decides for every keyword given),
  /// so that the results' lists are empty and changed is true for every
  /// item edited. False for every other run.
  bool direct;
} QZRunSummary;
/// @var QZRunSummary::changed
/// Items whose keywords changed.

/// @var QZRunSummary::unchanged
/// Items left as they were.

/// @var QZRunSummary::failed
/// Items that failed.

#define QZ_INIT_RUN_SUMMARY {sizeof(QZRunSummary), 0, 0, 0, 0, 0, false, false}

/// A path a walk met that could not be read, or an item an edit failed on.
typedef void (*QZItemFailedCallback)(void *context, const char *path, QZStatus status,
                                     int errorNumber);

/// Finds the items below roots[0..count) (folders walked, links below them
/// not followed) whose keywords the query finds; found is called with each
/// item's path and its keywords' stored value (length bytes, not
/// terminated). failed (may be null) hears of what could not be read.
/// Answers kQZStatusOK (also when some items failed: failed tells),
/// kQZStatusCancelled when options->cancelled stopped it.
QZ_EXPORT QZStatus QZFind(const char *const *roots, size_t count, const QZQuery *query,
                          const QZRunOptions *options,
                          void (*found)(void *context, const char *path, const char *value,
                                        size_t length),
                          QZItemFailedCallback failed, void *context);

/// One keyword and how many items carry it (QZCountKeywords()).
typedef struct QZKeywordCount {
  char *keyword;   ///< As most items store it.
  size_t items;    ///< How many items carry it.
} QZKeywordCount;

/// Counts, over the items below roots, how many carry each keyword (the
/// same-keyword rule groups spellings), most used first, then by keyword.
/// Release *counts with QZKeywordCountsRelease(). When options->cancelled
/// stopped the walk the answer is kQZStatusCancelled and, unlike other
/// failures, *counts holds what was counted until then (release it too).
QZ_EXPORT QZStatus QZCountKeywords(const char *const *roots, size_t count,
                                   const QZRunOptions *options, QZItemFailedCallback failed,
                                   void *context, QZKeywordCount **counts, size_t *countsLength);
QZ_EXPORT void QZKeywordCountsRelease(QZKeywordCount *counts, size_t countsLength);

/// What a bulk edit does to each file.
typedef enum QZEditKind {
  kQZEditAdd = 0,      ///< QZFileAddKeywords(keywords)
  kQZEditRemove = 1,   ///< QZFileRemoveKeywords(keywords)
  kQZEditSet = 2,      ///< QZFileSetKeywords(keywords)
  kQZEditClear = 3,    ///< QZFileClearKeywords()
  kQZEditCopy = 4,     ///< QZFileCopyKeywordsFrom(source)
  kQZEditRename = 5,   ///< QZFileRenameKeywords(keywords as the olds, newKeyword)
} QZEditKind;

/// A bulk edit.
typedef struct QZEdit {
  size_t size;                  ///< sizeof(QZEdit), set by the caller.
  QZEditKind kind;              ///< What the edit does.
  const char *const *keywords;  ///< keywords[0..count)
  size_t count;                 ///< Number of keywords.
  const char *newKeyword;       ///< kQZEditRename
  const char *source;           ///< kQZEditCopy
  unsigned flags;               ///< kQZEditDryRun, kQZCopyReplace
} QZEdit;
#define QZ_INIT_EDIT {sizeof(QZEdit), kQZEditAdd, 0, 0, 0, 0, 0}

/// Makes edit on every item that paths[0..count) name (folders expanded as
/// options says), on a pool of threads. edited (may be null) hears of each
/// item with its outcome (status kQZStatusOK or why it failed; result is
/// valid during the call only; null for a folder of the walk that could
/// not be read, which is no item of the run: errno then holds why during
/// the call). Answers kQZStatusOK when every item was
/// edited, kQZStatusSomeFailed when some failed, kQZStatusCancelled when
/// stopped; summary (may be null) counts them.
QZ_EXPORT QZStatus QZEditFiles(const char *const *paths, size_t count, const QZEdit *edit,
                               const QZRunOptions *options,
                               void (*edited)(void *context, const char *path, QZStatus status,
                                              const QZEditResult *result),
                               void *context, QZRunSummary *summary);

/// Gives every item that paths[0..count) name (folders expanded as options
/// says: recursive, withFolders, withSidecars; a path named is always an
/// item itself, as it is given) to job, on a pool of threads, with the
/// item's place in the run. Unlike the other callbacks, job is called from
/// several threads at once (unless options->ordered asks for one item at a
/// time in their order, or options->threads is 1); progress and cancelled
/// are asked as QZEditFiles() asks them, and progress hears of the number
/// of items before the first job. failed (may be null) hears of each
/// folder of the walk that could not be read (no item of the run), with
/// the errno, which errno also holds during the call. An answer other than
/// kQZStatusOK from job counts the item as failed; one of kQZStatusOK as
/// unchanged. Answers kQZStatusOK when every job answered kQZStatusOK and
/// the walk read every folder, kQZStatusSomeFailed otherwise,
/// kQZStatusCancelled when stopped; summary (may be null) counts the items.
QZ_EXPORT QZStatus QZRunFiles(const char *const *paths, size_t count, const QZRunOptions *options,
                              QZStatus (*job)(void *context, const char *path, size_t index),
                              QZItemFailedCallback failed, void *context,
                              QZRunSummary *summary);

/// How many worker threads a run of items takes: wanted (0: one for each
/// processor), at most a few for each processor and one for each item, and
/// no more than the open descriptors and the address space left allow (each
/// worker counted with its stack and memoryPerWorker bytes of heap); 0
/// when the address space left has no room for one more thread (the caller
/// then does the work itself). For a host that runs a pool of its own.
QZ_EXPORT unsigned QZRunThreadsFor(size_t items, unsigned wanted, size_t memoryPerWorker);

/// Renames (one old) or merges (several olds) keywords in the keyword list
/// and on every item paths name, as QZEditFiles() with kQZEditRename does,
/// the list first.
QZ_EXPORT QZStatus QZRenameEverywhere(const char *const *olds, size_t count,
                                      const char *newKeyword, const char *const *paths,
                                      size_t pathCount, const QZRunOptions *options,
                                      void (*edited)(void *context, const char *path,
                                                     QZStatus status,
                                                     const QZEditResult *result),
                                      void *context, QZRunSummary *summary);

/// @}

/// @name The keyword list
/// The user's keyword list (the keyword preferences file), as the handler
/// keeps it: every change is announced to other processes.
/// @{

/// One entry of the keyword list.
typedef struct QZListEntry {
  size_t size;           ///< sizeof(QZListEntry).
  char *keyword;         ///< The keyword.
  char *localizedName;   ///< Its name in the user's language, or null.
  char *albumID;         ///< Its album identifier, or null.
  bool visible, deletable, markable;
} QZListEntry;
/// @var QZListEntry::visible
/// Whether the entry is shown in the host's keyword lists.

/// @var QZListEntry::deletable
/// Whether the entry may be removed from the list.

/// @var QZListEntry::markable
/// Whether files may be tagged with the keyword.

/// The entries of the list in its order, read without writing anything:
/// the stored list, or the kit's factory list where none is stored (an
/// empty array, null, when there is neither); flags an entry leaves out
/// take the handler's defaults (visible, deletable, not markable).
/// kQZStatusListUnreadable when the list's file is there but cannot be
/// read. Release with QZListEntriesRelease().
QZ_EXPORT QZStatus QZListCopyEntries(QZListEntry **entries, size_t *count);
QZ_EXPORT void QZListEntriesRelease(QZListEntry *entries, size_t count);

/// Adds keyword (in NFC) to the list, visible, deletable and markable
/// (albumID may be null: "qz.album.user." and the keyword in lower case is
/// made). Answers kQZStatusExists when the list's lookup by name (letter
/// case ignored, localized names too) finds the keyword,
/// kQZStatusListNotWritten or kQZStatusListUnreadable when the list's file
/// could not be written or read (QZKeywordListLastWriteOutcome() of
/// keyword_handler/KeywordListStatus.h, on the same thread, tells more).
QZ_EXPORT QZStatus QZListAddKeyword(const char *keyword, const char *albumID);

/// The album identifier QZListAddKeyword() makes for keyword when it is
/// given none: "qz.album.user." and the keyword in lower case (full
/// lower-casing, root locale), its spaces, tabs, line breaks, ";" and "/"
/// as "-". keyword is taken as it is (no check, no normalization).
/// Answers kQZStatusInvalidArgument for null arguments or text that is not
/// well-formed UTF-8. Release *albumID with QZFree().
QZ_EXPORT QZStatus QZListCopyAlbumID(const char *keyword, char **albumID);

/// Adds an entry made of entry's keyword, localizedName (may be null),
/// albumID (null: one is made from the keyword) and flags; entry->size must
/// cover the flags. Answers as QZListAddKeyword() does.
QZ_EXPORT QZStatus QZListAddEntry(const QZListEntry *entry);

/// Removes the keyword's entry; kQZStatusNotFound when there is none,
/// kQZStatusNotDeletable for an entry that may not be removed.
QZ_EXPORT QZStatus QZListRemoveKeyword(const char *keyword);

/// Removes every entry whose keyword is exactly keyword (letter case
/// counts), also those marked not deletable when force is true; *removed
/// (may be null) gets the number of entries removed. Answers as
/// QZListRemoveKeyword() does.
QZ_EXPORT QZStatus QZListRemoveEntries(const char *keyword, bool force, size_t *removed);

/// Shows or hides the keyword's entry.
QZ_EXPORT QZStatus QZListSetVisible(const char *keyword, bool visible);

/// Puts the factory list back.
QZ_EXPORT QZStatus QZListReset(void);

/// Renames (one old) or merges (several olds) entries of the list.
QZ_EXPORT QZStatus QZListRenameKeywords(const char *const *olds, size_t count,
                                        const char *newKeyword);

/// @}

#ifdef __cplusplus
}
#endif
