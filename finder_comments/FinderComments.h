/// @file FinderComments.h
/// Comments of files and folders, read and replaced through the file-manager
/// service (the application with the signature gFinderSignature) by the
/// get-comment and set-comment events, and the keyword block inside a
/// comment.
///
/// Result codes are 16-bit: 0 for success, else the first failure: paramErr
/// (-50) for a missing argument, errFSPathTooLong (-4960) when an item has
/// no URL or no HFS path, memFullErr (-108), errAEDescNotFound (-1701) for a
/// reply without a direct object, the service's own number from the reply's
/// 'errn', or the code of the Apple Event Manager call that failed (such as
/// procNotFound -600 when no service runs and none can be started).
///
/// Ownership: a place that receives a string or a descriptor is written only
/// on success, and what it receives is new and the caller's (CFRelease for a
/// string, AEDisposeDesc for a descriptor). After a failure there is nothing
/// to release.
///
/// @see @ref errors_comments "Errors and results": what each result means, and the
/// QZStatus it stands for.
#pragma once

#include "carbon/AEDataModel.h"
#include "carbon/AEInteraction.h"
#include "carbon/Files.h"
#include "corefoundation/CFString.h"
#include "corefoundation/CFURL.h"
#include "kit/QZKeywordsExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The signature of the file-manager service: 'MACS'.
QZ_EXPORT extern OSType gFinderSignature;

// --- Comments ----------------------------------------------------------------

/// The comment of the item into *comment (empty text for an item without
/// one). Waits for the service's reply, calling idleProc meanwhile; idleProc
/// is required (paramErr and nothing sent without it). A null comment place
/// is noticed only after the exchange, and gives paramErr.
QZ_EXPORT OSErr GetCommentCFString(const FSRef *ref, CFStringRef *comment, AEIdleUPP idleProc);
/// Replaces the whole comment of the item by comment. With an idle routine the
/// call waits for the reply and answers the service's error; without one the
/// event is sent with no reply expected, and 0 means only that it was sent.
QZ_EXPORT OSErr SetCommentCFString(const FSRef *ref, CFStringRef comment, AEIdleUPP idleProc);

// --- Apple event support -----------------------------------------------------

/// The object specifier of the item: class 'cfol' and its HFS path with one
/// ':' appended for a folder, class 'file' and the HFS path for anything
/// else; the container is the null descriptor (the service itself).
QZ_EXPORT OSErr MoreAEOCreateObjSpecifierFromFSRef(const FSRef *ref, AEDesc *objSpecifier);
/// The same from a file URL; whether it names a folder follows the URL's form
/// alone (a final '/').
QZ_EXPORT OSErr MoreAEOCreateObjSpecifierFromCFURLRef(CFURLRef url, AEDesc *objSpecifier);
/// A 'utxt' descriptor of the string's UTF-16 units (native order, no
/// byte-order mark, no terminator; empty text has no data).
QZ_EXPORT OSErr MoreAECreateAEDescFromCFString(CFStringRef string, AEDesc *desc);
/// A new string from any descriptor that converts to 'utxt'; data of odd size
/// lose their last byte.
QZ_EXPORT OSErr MoreAEGetCFStringFromDescriptor(const AEDesc *desc, CFStringRef *string);
/// Sends the event and waits for the reply (no time-out), calling idleProc
/// (required) meanwhile. The handler's error, when not 0, is the result;
/// otherwise the reply's direct object converted to desiredType goes to
/// *result (errAEDescNotFound when the reply has none; a null reply leaves
/// *result untouched and answers 0).
QZ_EXPORT OSErr MoreAESendEventReturnAEDesc(AEIdleUPP idleProc, const AppleEvent *event,
                                            DescType desiredType, AEDesc *result);
/// Sends the event: with idleProc, waiting for the reply and answering the
/// handler's error; without, with no reply expected, answering 0 once sent.
QZ_EXPORT OSErr MoreAESendEventNoReturnValue(AEIdleUPP idleProc, const AppleEvent *event);
/// The reply's 'errn' as a 16-bit number; 0 for a null reply or one without
/// 'errn'. An 'errn' that is there but cannot be read as a 16-bit number
/// (text, or a value out of range) answers the code of that failed read
/// (errAECoercionFail): the service did report something, so it must not
/// count as success.
QZ_EXPORT OSErr MoreAEGetHandlerError(const AppleEvent *reply);
/// Makes desc the null descriptor without releasing what it held.
QZ_EXPORT void MoreAENullDesc(AEDesc *desc);
/// Releases desc's data and makes it the null descriptor.
QZ_EXPORT void MoreAEDisposeDesc(AEDesc *desc);
/// The idle routine of the comment calls: always false, so a send keeps
/// waiting for its reply. Reads and changes none of its arguments.
QZ_EXPORT Boolean MyAEIdlingFunction(EventRecord *event, SInt32 *sleepTime, RgnHandle *mouseRgn);

// --- The keyword block ---------------------------------------------------------
//
// A keyword block is the text between the first "<QZKeywords>" and the first
// "</QZKeywords>" of a comment, both found without regard to letter case. It
// is handed back exactly as the comment holds it.

/// Replaces the item's comment by existingComments followed by addition, with
/// one carriage return (U+000D) between them unless existingComments is empty
/// or already ends with one. Waits for the service's reply and answers
/// SetCommentCFString's result; paramErr when either string is absent.
QZ_EXPORT OSErr AppendToFinderComments(FSRef ref, CFStringRef existingComments,
                                       CFStringRef addition);
/// True when both markers occur in the comment, in any order.
QZ_EXPORT Boolean FinderCommentsContainsQZKeywords(CFStringRef comments);
/// A new string holding the keyword block, the markers' first occurrences
/// going to *openingRange and *closingRange. None, with both ranges left as
/// they were, when the comment lacks either marker, when the first closing
/// marker comes before the first opening one (no text lies between them), or
/// when an argument is absent.
QZ_EXPORT CFStringRef GetQZKeywordsFromFinderComments(CFStringRef comments, CFRange *openingRange,
                                                      CFRange *closingRange);

#ifdef __cplusplus
}
#endif
