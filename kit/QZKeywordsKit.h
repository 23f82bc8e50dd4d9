/// @file QZKeywordsKit.h
/// The keyword attribute store and the kit entry points.
///
/// A file's keywords live in its extended attribute "QZKeywords" as UTF-8
/// text in which every keyword is followed by ";" ("Beach;Sun;"). Keywords
/// match without regard to letter case, and only as whole keywords.
///
/// Functions that write answer a status byte: 0 done (the attribute was
/// written, or removed with its last keyword), 1 to 254 the errno of the
/// failed final attribute call (13, EACCES, is a refusal), 255 nothing
/// written. Arrays and text handed back are new and belong to the caller
/// (CFRelease an array, free() text). Nothing here raises, logs or keeps
/// state; any thread may call any function.
///
/// Keywords are stored without escaping: a keyword that holds ";" is stored
/// unchanged and reads back as two (AddKeywordToFile(ref, "a;b") stores
/// "a;b;", which reads as "a", "b", ""), and no removal finds it as one
/// again. QZKeywordIsStorable tells a host beforehand whether a keyword is
/// kept as one.
///
/// File references go stale: a reference names the item (device and inode)
/// that was at its path when it was made, and no longer resolves once that
/// item is not there any more: the file was replaced by another at the same
/// path (an editor's save-by-rename, the component's own export, which
/// rewrites a file whole), renamed, moved or removed. A call on a stale
/// reference answers as the design has it (status 255, false or null) and
/// sets errno to ESTALE: make a new reference from the path and try again.
///
/// errno after each entry point (AddKeywordToFile to HasKeyword below): 0
/// when the call did what it answers (status 0; 255 as "nothing to do"; an
/// array; true; or false / null because the file has no such keyword or no
/// keywords), the status itself for 1 to 254 (EACCES for 13, ...), ESTALE
/// for a stale reference.
///
/// Writers of one file are serialised by the file's lock, which lives in a
/// lock table of the user's own outside the file (keyed by its device and
/// inode; nothing is locked on the file itself, so a host's own locks on its
/// files neither block nor are disturbed). A thread that holds a file's lock
/// may call the writing functions for that file: they re-enter it. The lock
/// is waited for a few seconds at most; then, with nothing written, the
/// status is 16 (EBUSY: another writer kept the file's lock), or 37 (ENOLCK:
/// no lock table could be had, e.g. a lock folder that is not the user's
/// own). The reading functions take no lock.
///
/// @see @ref errors_kit_status "Errors and results": what each result means, and the
/// QZStatus it stands for.
#pragma once

#include "carbon/Files.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "kit/QZKeywordsExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- The keyword attribute store ---

/// Zero-terminated UTF-8 text of the string, to be released with free(); null
/// when the string is null or empty or cannot be converted.
QZ_EXPORT char *GetCStringFromCFString(CFStringRef str);
/// The POSIX path of the referenced item, to be released with free(); null
/// when the reference no longer resolves.
QZ_EXPORT char *GetPathOfFSRef(FSRef fileRef);
/// Appends keyword and ";" to the file's keywords (no test for a duplicate).
/// A keyword holding ";" is appended unchanged and reads back as several.
/// A stored value that cannot be read or is not UTF-8 is left alone (255).
QZ_EXPORT UInt8 AddKeywordToXAttr(FSRef fileRef, CFStringRef keyword);
/// Removes the first stored keyword equal to keyword (ignoring case) and one
/// separator; the attribute goes with its last keyword. 255 when there is no
/// such keyword, no value, or keyword is empty.
QZ_EXPORT UInt8 RemoveKeywordFromXAttr(FSRef fileRef, CFStringRef keyword);
/// The stored value split at every ";", every piece kept ("Beach;Sun;" gives
/// "Beach", "Sun", ""); null when there is no value, it is empty, or it is
/// not UTF-8.
QZ_EXPORT CFArrayRef GetKeywordsFromXAttr(FSRef fileRef);

// --- The kit entry points (bound by name from the kit bundle) ---

/// As AddKeywordToXAttr: a keyword holding ";" is stored unchanged and reads
/// back as two or more keywords ("a;b" gives "a", "b"); check it with
/// QZKeywordIsStorable first. 255 with errno ESTALE: a stale reference.
QZ_EXPORT UInt8 AddKeywordToFile(FSRef fileRef, CFStringRef keyword);
/// As RemoveKeywordFromXAttr: matches one stored element, so a keyword
/// holding ";" is never found (255, errno 0). 255 with errno ESTALE: a stale
/// reference.
QZ_EXPORT UInt8 RemoveKeywordFromFile(FSRef fileRef, CFStringRef keyword);
/// As GetKeywordsFromXAttr. Null with errno 0: the file has no keywords;
/// with ESTALE: a stale reference.
QZ_EXPORT CFArrayRef GetKeywordsForFile(FSRef fileRef);
/// The favourite keyword is "Favorite": as AddKeywordToFile(fileRef, "Favorite").
QZ_EXPORT UInt8 MarkAsFavorite(FSRef fileRef);
/// As RemoveKeywordFromFile(fileRef, "Favorite").
QZ_EXPORT UInt8 UnmarkAsFavorite(FSRef fileRef);
/// As HasKeyword(fileRef, "Favorite").
QZ_EXPORT Boolean IsFavorite(FSRef fileRef);
/// Whether one of the file's keywords equals keyword, ignoring case. The
/// empty keyword is present on every file whose value ends in ";", and a
/// keyword holding ";" is never present (it is compared with single
/// elements). False with errno ESTALE: a stale reference.
QZ_EXPORT Boolean HasKeyword(FSRef fileRef, CFStringRef keyword);

// --- Keywords that can be stored as one ---

/// Whether the keyword is stored as one keyword and reads back as itself
/// wherever the component keeps or copies it: not empty, well-formed UTF-8
/// (for the string form: no unpaired surrogate), holding neither the
/// separator ";" nor a control character (U+0000 to U+001F, U+007F). The
/// rule by which the qzkeywords tool refuses a keyword; the designed entry
/// points above store any keyword regardless. utf8 is zero-terminated; null
/// is not storable.
QZ_EXPORT Boolean QZKeywordIsStorable(const char *utf8);
/// As QZKeywordIsStorable(), for a string; null is not storable.
QZ_EXPORT Boolean QZKeywordStringIsStorable(CFStringRef keyword);

/// @name Signatures of the entry points, for callers that bind them by name.
/// @{
typedef UInt8 (*AddKeywordToFileProcPtr)(FSRef fileRef, CFStringRef keyword);  ///< AddKeywordToFile()
typedef UInt8 (*RemoveKeywordFromFileProcPtr)(FSRef fileRef, CFStringRef keyword);  ///< RemoveKeywordFromFile()
typedef CFArrayRef (*GetKeywordsForFileProcPtr)(FSRef fileRef);  ///< GetKeywordsForFile()
typedef UInt8 (*MarkAsFavoriteProcPtr)(FSRef fileRef);  ///< MarkAsFavorite()
typedef UInt8 (*UnmarkAsFavoriteProcPtr)(FSRef fileRef);  ///< UnmarkAsFavorite()
typedef Boolean (*IsFavoriteProcPtr)(FSRef fileRef);  ///< IsFavorite()
typedef Boolean (*HasKeywordProcPtr)(FSRef fileRef, CFStringRef keyword);  ///< HasKeyword()
/// @}

#ifdef __cplusplus
}
#endif
