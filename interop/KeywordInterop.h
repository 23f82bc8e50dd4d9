/// @file KeywordInterop.h
/// Keywords in the places other programs read: XMP dc:subject and IPTC
/// Keywords (2:25) inside the image, an XMP sidecar beside it, and the
/// desktop's user.xdg.tags. The keyword attribute (user.QZKeywords) stays the
/// component's own place; these are copies, read and written on request.
///
/// Formats: XMP and IPTC inside JPEG, TIFF and PNG, XMP inside WebP; every
/// format the metadata library reads, for reading. Raw camera files (and any
/// format that cannot be written safely) are never written into: what would
/// go into them goes to the sidecar.
///
/// Sidecars: a file's sidecars are NAME.EXT.xmp and NAME.xmp beside it.
/// NAME.xmp belongs to the one image of that stem in its folder or, when
/// there are several (IMG_1.CR2 and IMG_1.JPG), to the raw file among them
/// alone. Every sidecar of a file that exists is read, and a write updates
/// each of them; a file without one gets a new one, named as the folder's
/// other sidecars are: NAME.xmp when they all are, else NAME.EXT.xmp. A
/// sidecar path holding a symbolic link is followed only when the link
/// belongs to the caller (effective user), and is then replaced by a file of
/// its own, never written through; another user's link is refused, and so
/// are a folder, FIFO, device or socket there and an XML document that is
/// not an XMP packet.
///
/// A write keeps everything else: other metadata, the image data, the file's
/// owner, group, mode, times and extended attributes. The file is replaced
/// in one rename, so a writer killed at any moment leaves the old file or the
/// new one; a file with several hard links is not written into (its sidecar
/// is), nor one whose owner or group a new file could not keep (another
/// user's file the caller may write, a group the caller is not in). A file
/// whose metadata cannot be parsed is left untouched.
///
/// Keywords are strings. Every place is read and written by one rule, so
/// that what one place gives another reads back the same: each control
/// character (U+0000 to U+001F, U+007F; XML cannot hold them) is a space,
/// and white space at either end is dropped (user.xdg.tags cannot hold it);
/// a keyword left empty is none. Two keywords match when they are equal by
/// that rule and then after Unicode NFC and full case folding; a place
/// holds each keyword once. The keyword attribute is read as stored and
/// compared by the same rule. Arrays and text handed back belong to the
/// caller. Any thread may call any function.
///
/// @see @ref errors_interop "Errors and results": what each result means, and the
/// QZStatus it stands for.
#pragma once

#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "kit/QZKeywordsExport.h"

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The places, as bits that combine.
typedef enum QZKeywordPlace {
  kQZKeywordPlaceAttribute = 1u << 0,  ///< user.QZKeywords
  kQZKeywordPlaceXMP = 1u << 1,        ///< XMP dc:subject inside the file
  kQZKeywordPlaceIPTC = 1u << 2,       ///< IPTC 2:25 inside the file
  kQZKeywordPlaceSidecar = 1u << 3,    ///< dc:subject of the XMP sidecar
  kQZKeywordPlaceXDGTags = 1u << 4,    ///< user.xdg.tags, keywords joined by ","
} QZKeywordPlace;

enum { kQZKeywordPlaceCount = 5 };

/// What a read or write of the places came to (for a file, the worst of its
/// places).
typedef enum QZKeywordResult {
  kQZKeywordResultOK = 0,
  /// The file cannot hold this place (IPTC in WebP, anything in a file that
  /// is not an image): nothing read or written there.
  kQZKeywordResultNotCarried = 1,
  /// The file's metadata (or its sidecar, or its keyword attribute) cannot
  /// be parsed: a damaged or truncated file. Nothing written to the file.
  kQZKeywordResultUnparsable = 2,
  /// A system call failed; errorNumber says why (ENOENT, EACCES, ENOTSUP,
  /// ESTALE: changed by someone else meanwhile, EMLINK, ...).
  kQZKeywordResultSystemError = 3,
  /// A null path, an unknown place, a keyword that is not a string.
  kQZKeywordResultBadArgument = 4,
} QZKeywordResult;

/// What happened at one place.
typedef struct QZKeywordPlaceReport {
  unsigned place;          ///< one QZKeywordPlace bit
  QZKeywordResult result;  ///< of this place
  int errorNumber;         ///< with kQZKeywordResultSystemError, else 0
  CFArrayRef keywords;     ///< what the place held (before a write), in order, as read
  CFArrayRef added;        ///< written: keywords added (null when none)
  CFArrayRef removed;      ///< written with replace: keywords taken away
  /// Keywords this place cannot hold, not written there: IPTC's longer than
  /// 64 bytes (they go to XMP only), user.xdg.tags' holding ",".
  CFArrayRef refused;
  Boolean changed;  ///< the place was (or, dry, would be) rewritten
  /// Why this place failed or was not written (UTF-8), or null: what the
  /// file's message says, for this place alone.
  char *message;
  /// Written with replace: keywords the place held that the keyword
  /// attribute cannot store as one (they hold ";"), and so never carried:
  /// left in the place, not removed.
  CFArrayRef kept;
} QZKeywordPlaceReport;

/// What happened to one file. Release with QZReleaseKeywordReport, also
/// before the same report is filled again: a call that fills a report
/// overwrites what it held without releasing it (that would leak).
///
/// The caller sets size to sizeof(QZKeywordReport) before the report is
/// filled (QZKeywordReport report = QZMakeKeywordReport();); the calls write no byte beyond it, and
/// answer kQZKeywordResultBadArgument with errno EINVAL, writing nothing, for a size smaller than
/// this release's struct. A later release appends members, and fills them only for a caller whose
/// size covers them.
typedef struct QZKeywordReport {
  size_t size;             ///< set by the caller: sizeof(QZKeywordReport)
  QZKeywordResult result;  ///< the worst of the places
  int errorNumber;  ///< with kQZKeywordResultSystemError, else 0
  char *message;  ///< why the file could not be parsed or written (UTF-8), or null
  /// In-file places asked for that went to the sidecar instead (a raw or
  /// otherwise unwritable format, a file with several hard links, an owner or
  /// group a rewrite could not keep); each of their places' message says why.
  unsigned sidecarInstead;
  unsigned count;  ///< places[0..count)
  QZKeywordPlaceReport places[kQZKeywordPlaceCount];  ///< one for each place asked for
} QZKeywordReport;

/// A report ready to be filled: empty, its size set.
static inline QZKeywordReport QZMakeKeywordReport(void) {
  QZKeywordReport report;
  memset(&report, 0, sizeof report);
  report.size = sizeof report;
  return report;
}

/// Options of QZWriteKeywordsToPlaces.
enum {
  /// Each place holds exactly the keywords given, but for those it holds
  /// that the keyword attribute cannot store (reported as kept); without it
  /// they are added to what is there (nothing there removed).
  kQZKeywordWriteReplace = 1u << 0,
  /// Work out and report every change; write nothing.
  kQZKeywordWriteDryRun = 1u << 1,
};

/// Reads the keywords of each place in places (the attribute's value is read
/// without writing anything). The report lists each place asked for, in the
/// order of the bits; the result is the report's.
QZ_EXPORT QZKeywordResult QZReadKeywordsFromPlaces(const char *path, unsigned places,
                                                   QZKeywordReport *report);

/// Writes keywords (an array of strings) to each place in places except the
/// attribute, which only the keyword handler writes. The file is read whole
/// first; a file that cannot be parsed gets nothing anywhere.
QZ_EXPORT QZKeywordResult QZWriteKeywordsToPlaces(const char *path, unsigned places,
                                                  CFArrayRef keywords, unsigned options,
                                                  QZKeywordReport *report);

/// Writes to many files made together, for tools that write whole folders:
/// each write is read, worked out and prepared as QZWriteKeywordsToPlaces
/// makes it, but the replacements of files (the file itself, its sidecar)
/// wait for the commit, which makes them durable at once instead of one
/// after another, then writes user.xdg.tags and fills the reports. A killed
/// writer still leaves each file old or new, whole. A file changed by
/// someone else between its addition and the commit is not replaced
/// (ESTALE): commit soon after adding. One thread at a time uses a batch.
typedef struct QZKeywordWriteBatch QZKeywordWriteBatch;

/// An empty batch (null when out of memory); release with
/// QZReleaseKeywordWriteBatch.
QZ_EXPORT QZKeywordWriteBatch *QZCreateKeywordWriteBatch(void);

/// Adds the write QZWriteKeywordsToPlaces would make. report stays in place
/// (and unread) until the commit, which fills it; with bad arguments it is
/// filled at once and the answer is kQZKeywordResultBadArgument, else
/// kQZKeywordResultOK. A file added again before the commit first commits
/// what waits, so that it is read as that left it.
QZ_EXPORT QZKeywordResult QZAddKeywordWriteToBatch(QZKeywordWriteBatch *batch, const char *path,
                                                   unsigned places, CFArrayRef keywords,
                                                   unsigned options, QZKeywordReport *report);

/// Makes every write added since the last commit and fills its report.
QZ_EXPORT void QZCommitKeywordWriteBatch(QZKeywordWriteBatch *batch);

/// Releases the batch; writes not committed are dropped (their files
/// untouched, their reports empty).
QZ_EXPORT void QZReleaseKeywordWriteBatch(QZKeywordWriteBatch *batch);

/// Releases what a report holds (not the report itself) and clears it,
/// keeping its size; a report whose size is too small is left alone.
QZ_EXPORT void QZReleaseKeywordReport(QZKeywordReport *report);

/// Whether two keywords match (equal by the places' rule, then after NFC
/// and full case folding).
QZ_EXPORT Boolean QZMatchKeywords(CFStringRef a, CFStringRef b);

/// The key by which keyword (UTF-8) matches: two keywords match when their
/// keys are equal. To be released with free(); null for a null keyword or
/// out of memory.
QZ_EXPORT char *QZCopyKeywordMatchKey(const char *keyword);

/// The sidecar path a write for path updates first: its NAME.EXT.xmp or
/// the NAME.xmp it owns when one exists, else the name a new one gets (see
/// Sidecars above). To be released with free(); null for a null path.
QZ_EXPORT char *QZCopySidecarPathForFile(const char *path);

#ifdef __cplusplus
}
#endif
