/// @file AEDataModel.h
/// Descriptors, lists, records and Apple events.
///
/// An AEDesc is a four-character type code and the data it owns. The data
/// are either plain bytes, a list of descriptors, a record of keyword and
/// descriptor pairs, or an Apple event (attributes and parameters, both kept
/// by keyword). The null descriptor has type typeNull and no data.
///
/// Ownership: every descriptor a call hands back is new and belongs to the
/// caller, who disposes of it with AEDisposeDesc. Descriptors passed in are
/// copied where they are kept (AEPutDesc, AEPutParamDesc, ...), so the caller
/// still disposes of its own. A result place is written only on success;
/// after a failure it holds the null descriptor, and there is nothing to
/// dispose of.
///
/// Four-character codes are written with QZ_FOURCC('u', 't', 'x', 't'), the
/// same value as the character literal 'utxt'.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "carbon/MacMemory.h"
#include "corefoundation/CFBase.h"

CF_EXTERN_C_BEGIN

/// A four-character code from its four bytes, first byte highest: QZ_FOURCC('M','A','C','S').
#define QZ_FOURCC(a, b, c, d) (((a) << 24) | ((b) << 16) | ((c) << 8) | (d))

typedef FourCharCode DescType;  ///< the type code of a descriptor
typedef FourCharCode AEKeyword;  ///< the key of a parameter, attribute or record item
typedef FourCharCode AEEventClass;  ///< the class of an Apple event
typedef FourCharCode AEEventID;  ///< the identifier of an Apple event within its class
typedef SInt16 AEReturnID;  ///< pairs a reply with its event
typedef SInt32 AETransactionID;  ///< groups events of one transaction

typedef struct OpaqueAEDataStorageType *AEDataStorage;  ///< a descriptor's data, owned by it

/// A descriptor: a type code and data of that type. The null descriptor has typeNull and no data.
typedef struct AEDesc {
  DescType descriptorType;  ///< the type of the data (typeNull for none)
  AEDataStorage dataHandle;  ///< the data; released with AEDisposeDesc()
} AEDesc;

typedef AEDesc AEAddressDesc;  ///< a descriptor naming the target of an event
typedef AEDesc AEDescList;  ///< a descriptor holding a list of descriptors
typedef AEDesc AERecord;  ///< a descriptor holding keyed descriptors
typedef AEDesc AppleEvent;  ///< an event: a record of parameters with attributes

/// Descriptor types.
enum {
  typeNull = QZ_FOURCC('n', 'u', 'l', 'l'),
  typeWildCard = QZ_FOURCC('*', '*', '*', '*'),
  typeBoolean = QZ_FOURCC('b', 'o', 'o', 'l'),
  typeSInt16 = QZ_FOURCC('s', 'h', 'o', 'r'),
  typeSInt32 = QZ_FOURCC('l', 'o', 'n', 'g'),
  typeUInt32 = QZ_FOURCC('m', 'a', 'g', 'n'),
  typeSInt64 = QZ_FOURCC('c', 'o', 'm', 'p'),
  typeChar = QZ_FOURCC('T', 'E', 'X', 'T'),  ///< text; UTF-8 here
  typeUTF8Text = QZ_FOURCC('u', 't', 'f', '8'),
  typeUnicodeText = QZ_FOURCC('u', 't', 'x', 't'),  ///< UTF-16, native order, no BOM
  typeAEList = QZ_FOURCC('l', 'i', 's', 't'),
  typeAERecord = QZ_FOURCC('r', 'e', 'c', 'o'),
  typeAppleEvent = QZ_FOURCC('a', 'e', 'v', 't'),
  typeType = QZ_FOURCC('t', 'y', 'p', 'e'),
  typeEnumerated = QZ_FOURCC('e', 'n', 'u', 'm'),
  typeKeyword = QZ_FOURCC('k', 'e', 'y', 'w'),
  typeApplSignature = QZ_FOURCC('s', 'i', 'g', 'n'),
};

/// Keywords of parameters and attributes.
enum {
  keyDirectObject = QZ_FOURCC('-', '-', '-', '-'),
  keyErrorNumber = QZ_FOURCC('e', 'r', 'r', 'n'),
  keyErrorString = QZ_FOURCC('e', 'r', 's', 't'),
  keyAEData = QZ_FOURCC('d', 'a', 't', 'a'),
  keyEventClassAttr = QZ_FOURCC('e', 'v', 'c', 'l'),
  keyEventIDAttr = QZ_FOURCC('e', 'v', 'i', 'd'),
  keyAddressAttr = QZ_FOURCC('a', 'd', 'd', 'r'),
  keyReturnIDAttr = QZ_FOURCC('r', 't', 'i', 'd'),
  keyTransactionIDAttr = QZ_FOURCC('t', 'r', 'a', 'n'),
};

/// Event classes and IDs used by the system and by replies.
enum {
  kCoreEventClass = QZ_FOURCC('a', 'e', 'v', 't'),
  kAEAnswer = QZ_FOURCC('a', 'n', 's', 'r'),
  kAECoreSuite = QZ_FOURCC('c', 'o', 'r', 'e'),
  kAEGetData = QZ_FOURCC('g', 'e', 't', 'd'),
  kAESetData = QZ_FOURCC('s', 'e', 't', 'd'),
};

enum {
  kAutoGenerateReturnID = -1,
  kAnyTransactionID = 0,
};

/// Result codes of the Apple Event Manager.
enum {
  procNotFound = -600,           ///< no application with the target's signature, none startable
  connectionInvalid = -609,      ///< the bus cannot be reached, or the target left without replying
  errAECoercionFail = -1700,     ///< the data cannot be converted to the type asked for
  errAEDescNotFound = -1701,     ///< no such parameter, attribute, key or item
  errAECorruptData = -1702,      ///< flattened data that do not decode
  errAEWrongDataType = -1703,    ///< the descriptor is not of the kind the call needs
  errAENotAEDesc = -1704,        ///< a null place, or a descriptor that is not one
  errAEBadListItem = -1705,      ///< an item that cannot go in this list or record
  errAENewerVersion = -1706,     ///< flattened data of an encoding version this build does not know
  errAENotAppleEvent = -1707,    ///< the descriptor is not an Apple event
  errAEEventNotHandled = -1708,  ///< the target has no handler for the event
  errAEReplyNotValid = -1709,    ///< the reply could not be decoded
  errAEUnknownSendMode = -1710,  ///< a send mode other than kAENoReply or kAEWaitReply
  errAEWaitCanceled = -1711,     ///< the idle routine ended the wait
  errAETimeout = -1712,          ///< no reply within the time-out
  errAEUnknownAddressType = -1716,
  errAEIllegalIndex = -1719,      ///< an index outside the list
  errAEBuildSyntaxError = -1740,  ///< a build format that does not parse (see AEBuild.h)
  errAEBufferTooSmall = -1741,    ///< the buffer given cannot hold the result
};

/// The null descriptor, without releasing anything it held.
CF_EXPORT void AEInitializeDesc(AEDesc *desc);

/// A descriptor of the given type holding a copy of dataSize bytes (dataPtr
/// may be null when dataSize is 0). typeAEList, typeAERecord and
/// typeAppleEvent cannot be made this way (errAEWrongDataType); typeNull with
/// no data gives the null descriptor. paramErr for a negative size or a null
/// place, memFullErr when memory is exhausted.
CF_EXPORT OSErr AECreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, AEDesc *result);
/// Releases the descriptor's data and makes it the null descriptor. Null is
/// ignored. Always noErr.
CF_EXPORT OSErr AEDisposeDesc(AEDesc *desc);
/// A deep, independent copy.
CF_EXPORT OSErr AEDuplicateDesc(const AEDesc *desc, AEDesc *result);

/// The size of the data of a descriptor of plain bytes; 0 for the null
/// descriptor, for lists, records and events, and for null.
CF_EXPORT Size AEGetDescDataSize(const AEDesc *desc);
/// Copies up to maximumSize bytes of the data into dataPtr. errAEWrongDataType
/// for a list, record or event (and paramErr for a negative size).
CF_EXPORT OSErr AEGetDescData(const AEDesc *desc, void *dataPtr, Size maximumSize);

/// A copy of desc converted to toType (typeWildCard: no conversion).
/// Conversions: any type to itself; text among typeUnicodeText, typeUTF8Text
/// and typeChar (text must be well-formed; typeChar is UTF-8 here); integers
/// among typeSInt16, typeSInt32, typeUInt32, typeSInt64 and typeBoolean
/// (in range only); typeType, typeEnumerated and typeKeyword among each other;
/// a record of any type to typeAERecord or to any other type that is not
/// plain data (the record keeps its items). Anything else: errAECoercionFail.
CF_EXPORT OSErr AECoerceDesc(const AEDesc *desc, DescType toType, AEDesc *result);
/// The same for data given by pointer.
CF_EXPORT OSErr AECoercePtr(DescType typeCode, const void *dataPtr, Size dataSize, DescType toType,
                            AEDesc *result);

// --- Lists and records -----------------------------------------------------
//
// Items are counted from 1. In a list, index 0 or count + 1 appends. The
// record calls (AEPutKeyDesc, ...) work on every record descriptor, whatever
// its type code (typeAERecord, an object specifier, ...). Putting a key that
// is there already replaces its value.

/// A new empty list, or record when isRecord is true. factoringPtr and
/// factoredSize are accepted for the signature's sake and must be null / 0.
CF_EXPORT OSErr AECreateList(const void *factoringPtr, Size factoredSize, Boolean isRecord,
                             AEDescList *resultList);
/// The number of items of a list or record (or of parameters of an event).
CF_EXPORT OSErr AECountItems(const AEDescList *list, long *count);
/// Puts a copy of desc into the list at index (0 or count + 1 appends; another index replaces that item).
CF_EXPORT OSErr AEPutDesc(AEDescList *list, long index, const AEDesc *desc);
/// Puts dataSize bytes at dataPtr, as a descriptor of typeCode, into the list at index (as AEPutDesc()).
CF_EXPORT OSErr AEPutPtr(AEDescList *list, long index, DescType typeCode, const void *dataPtr,
                         Size dataSize);
/// The index-th item of a list or record, converted to desiredType; for a
/// record its keyword goes to *keyword (which may be null). errAEIllegalIndex
/// outside 1..count.
CF_EXPORT OSErr AEGetNthDesc(const AEDescList *list, long index, DescType desiredType,
                             AEKeyword *keyword, AEDesc *result);
/// Removes the index-th item; errAEIllegalIndex outside 1..count.
CF_EXPORT OSErr AEDeleteItem(AEDescList *list, long index);

/// Puts a copy of desc into the record under keyword, replacing what the key held.
CF_EXPORT OSErr AEPutKeyDesc(AERecord *record, AEKeyword keyword, const AEDesc *desc);
/// Puts dataSize bytes at dataPtr, as a descriptor of typeCode, into the record under keyword.
CF_EXPORT OSErr AEPutKeyPtr(AERecord *record, AEKeyword keyword, DescType typeCode,
                            const void *dataPtr, Size dataSize);
/// The value of keyword converted to desiredType; errAEDescNotFound when the
/// record has no such key.
CF_EXPORT OSErr AEGetKeyDesc(const AERecord *record, AEKeyword keyword, DescType desiredType,
                             AEDesc *result);
/// Copies up to maximumSize bytes of the converted value to dataPtr; the
/// type after conversion goes to *typeCode and the full size of the converted
/// data to *actualSize (either may be null).
CF_EXPORT OSErr AEGetKeyPtr(const AERecord *record, AEKeyword keyword, DescType desiredType,
                            DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize);
/// Removes keyword from the record; errAEDescNotFound when it has no such key.
CF_EXPORT OSErr AEDeleteKeyDesc(AERecord *record, AEKeyword keyword);

// --- Apple events ----------------------------------------------------------

/// A new event with no parameters. target may be null (a reply, or an event
/// addressed later); otherwise it is copied into the keyAddressAttr
/// attribute. kAutoGenerateReturnID makes a fresh return ID.
CF_EXPORT OSErr AECreateAppleEvent(AEEventClass eventClass, AEEventID eventID,
                                   const AEAddressDesc *target, AEReturnID returnID,
                                   AETransactionID transactionID, AppleEvent *result);

/// Parameters: the same as the record calls, on an Apple event
/// (errAENotAppleEvent for anything else). AEGetParamPtr with desiredType
/// typeSInt16 reads 'errn' as a 2-byte integer whatever integer type the
/// sender used, when its value fits.
CF_EXPORT OSErr AEPutParamPtr(AppleEvent *event, AEKeyword keyword, DescType typeCode,
                              const void *dataPtr, Size dataSize);
/// As AEPutKeyDesc(), on a parameter of the event.
CF_EXPORT OSErr AEPutParamDesc(AppleEvent *event, AEKeyword keyword, const AEDesc *desc);
/// As AEGetKeyPtr(), on a parameter of the event.
CF_EXPORT OSErr AEGetParamPtr(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                              DescType *actualType, void *dataPtr, Size maximumSize,
                              Size *actualSize);
/// As AEGetKeyDesc(), on a parameter of the event.
CF_EXPORT OSErr AEGetParamDesc(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                               AEDesc *result);
/// As AEDeleteKeyDesc(), on a parameter of the event.
CF_EXPORT OSErr AEDeleteParam(AppleEvent *event, AEKeyword keyword);

/// Attributes: keyEventClassAttr and keyEventIDAttr (typeType), keyAddressAttr
/// (the target's address descriptor), keyReturnIDAttr (typeSInt16),
/// keyTransactionIDAttr (typeSInt32), and any other an event was given.
CF_EXPORT OSErr AEPutAttributePtr(AppleEvent *event, AEKeyword keyword, DescType typeCode,
                                  const void *dataPtr, Size dataSize);
/// As AEPutKeyDesc(), on an attribute of the event.
CF_EXPORT OSErr AEPutAttributeDesc(AppleEvent *event, AEKeyword keyword, const AEDesc *desc);
/// As AEGetKeyPtr(), on an attribute of the event.
CF_EXPORT OSErr AEGetAttributePtr(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                                  DescType *actualType, void *dataPtr, Size maximumSize,
                                  Size *actualSize);
/// As AEGetKeyDesc(), on an attribute of the event.
CF_EXPORT OSErr AEGetAttributeDesc(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                                   AEDesc *result);

// --- The flattened form ----------------------------------------------------
//
// A descriptor of any kind as a self-contained byte string, the form in
// which events and replies travel between processes. The encoding starts
// with a magic and a version byte; every length is checked on the way in,
// nesting is bounded (kQZAEMaxFlattenedDepth levels), and any byte string at
// all decodes either to a descriptor or to an error.

enum { kQZAEMaxFlattenedDepth = 64 };

/// The number of bytes AEFlattenDesc writes for desc.
CF_EXPORT Size AESizeOfFlattenedDesc(const AEDesc *desc);
/// Writes the flattened form into buffer; errAEBufferTooSmall, with nothing
/// written, when it does not fit. *actualSize (may be null) gets the size
/// written, or needed.
CF_EXPORT OSStatus AEFlattenDesc(const AEDesc *desc, Ptr buffer, Size bufferSize, Size *actualSize);
/// Decodes size bytes into a new descriptor. errAECorruptData for anything
/// malformed (wrong magic, truncated, lengths beyond the data, nesting too
/// deep, trailing bytes, an event without class and ID), errAENewerVersion
/// for a later encoding version, memFullErr when memory runs out.
CF_EXPORT OSStatus QZAEUnflattenDesc(const void *buffer, Size size, AEDesc *result);

CF_EXTERN_C_END
