// Reading and replacing an item's comment by the get-comment and set-comment
// events, and the Apple event support they are built from. Every descriptor
// made here for the call's own use starts as the null descriptor and is
// disposed of before the call returns.
#include "finder_comments/FinderComments.h"

#include "carbon/AEBuild.h"
#include "carbon/AEDescRef.h"
#include "carbon/AEObjects.h"
#include "carbon/MacMemory.h"
#include "corefoundation/CFRef.h"

// C linkage comes from the header's declaration.
QZ_EXPORT OSType gFinderSignature = QZ_FOURCC('M', 'A', 'C', 'S');

namespace {

constexpr UniChar kColon = 0x003A;

// The comment property of the item named by fileSpecifier.
constexpr const char kGetCommentFormat[] =
    "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)}";
// The two "(@)" take their descriptors by position: first the file specifier, then the text. The
// arguments are variadic, so the compiler does not check that their order and number match the
// format.
constexpr const char kSetCommentFormat[] =
    "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)},data:(@)";

// Releases a Memory Manager block when the call leaves.
class ScopedPtr {
public:
  explicit ScopedPtr(Size size) : ptr_(NewPtr(size)), error_(MemError()) {}
  ~ScopedPtr() { DisposePtr(ptr_); }
  // A copy would hold the same pointer, and the block would be disposed of twice.
  ScopedPtr(const ScopedPtr &) = delete;
  ScopedPtr &operator=(const ScopedPtr &) = delete;
  Ptr get() const { return ptr_; }
  OSErr error() const { return error_; }

private:
  // Members are initialised in the order they are declared, so ptr_ must stay before error_:
  // MemError() reports on the latest Memory Manager call, which has to be this NewPtr.
  Ptr ptr_;
  OSErr error_;
};

// A null commentText selects the call with one descriptor argument, for a format with a single
// "(@)"; otherwise two are passed. The format must match that choice, as kGetCommentFormat and
// kSetCommentFormat do for their callers.
OSErr buildCommentEvent(AEEventID eventID, const char *format, const AEDesc *fileSpecifier,
                        const AEDesc *commentText, AppleEvent *event) {
  // Read anew for each event, so a change to the exported gFinderSignature redirects the events
  // built after it.
  const OSType signature = gFinderSignature;
  if (commentText == nullptr) {
    return static_cast<OSErr>(AEBuildAppleEvent(
        kAECoreSuite, eventID, typeApplSignature, &signature, sizeof signature,
        kAutoGenerateReturnID, kAnyTransactionID, event, nullptr, format, fileSpecifier));
  }
  return static_cast<OSErr>(AEBuildAppleEvent(
      kAECoreSuite, eventID, typeApplSignature, &signature, sizeof signature, kAutoGenerateReturnID,
      kAnyTransactionID, event, nullptr, format, fileSpecifier, commentText));
}

}  // namespace

QZ_EXTERN_C QZ_EXPORT void MoreAENullDesc(AEDesc *desc) {
  if (desc != nullptr) {
    AEInitializeDesc(desc);
  }
}

QZ_EXTERN_C QZ_EXPORT void MoreAEDisposeDesc(AEDesc *desc) {
  if (desc != nullptr) {
    AEDisposeDesc(desc);
    // Left as the null descriptor, desc can be passed here again without releasing anything twice.
    AEInitializeDesc(desc);
  }
}

QZ_EXTERN_C QZ_EXPORT Boolean MyAEIdlingFunction(EventRecord * /*event*/, SInt32 * /*sleepTime*/,
                                                 RgnHandle * /*mouseRgn*/) {
  return FALSE;
}

QZ_EXTERN_C QZ_EXPORT OSErr MoreAEOCreateObjSpecifierFromCFURLRef(CFURLRef url,
                                                                  AEDesc *objSpecifier) {
  if (url == nullptr || objSpecifier == nullptr) {
    return paramErr;
  }
  // This one flag decides the final colon, the size of the block and the class of the specifier,
  // so the three always agree.
  const bool isFolder = CFURLHasDirectoryPath(url) != FALSE;
  qz::CFRef<CFStringRef> hfsPath = qz::adopt(CFURLCopyFileSystemPath(url, kCFURLHFSPathStyle));
  if (!hfsPath) {
    return errFSPathTooLong;
  }
  const CFIndex pathLength = CFStringGetLength(hfsPath.get());
  // Counted in UTF-16 units: a folder "Disk:Docs" has 9 and gets a 10th for the colon, making 20
  // bytes, while a file "Disk:a.txt" keeps its 10.
  const CFIndex unitCount = pathLength + (isFolder ? 1 : 0);
  ScopedPtr block(static_cast<Size>(unitCount) * static_cast<Size>(sizeof(UniChar)));
  if (block.error() != noErr || block.get() == nullptr) {
    return block.error() != noErr ? block.error() : static_cast<OSErr>(memFullErr);
  }
  auto *units = reinterpret_cast<UniChar *>(block.get());
  // Copies exactly pathLength units and no terminator, which leaves the spare unit at index
  // pathLength free for a folder's colon.
  CFStringGetCharacters(hfsPath.get(), CFRangeMake(0, pathLength), units);
  if (isFolder) {
    units[pathLength] = kColon;
  }

  qz::ScopedAEDesc keyData;
  // The descriptor takes its own copy of the units, so the block may go when this function
  // returns.
  OSErr err = AECreateDesc(typeUnicodeText, units,
                           static_cast<Size>(unitCount) * static_cast<Size>(sizeof(UniChar)),
                           keyData.get());
  if (err != noErr) {
    return err;
  }
  AEDesc application;  // the null descriptor: the service itself
  AEInitializeDesc(&application);
  AEDesc specifier;
  AEInitializeDesc(&specifier);
  // FALSE leaves the input descriptors with this function. With TRUE the call would dispose of
  // keyData as well, which its scoped owner already does. The result is built in a local, so
  // *objSpecifier stays untouched on failure; on success it is overwritten without being disposed
  // of, so it should hold nothing that needs releasing.
  err = CreateObjSpecifier(isFolder ? cFolder : cFile, &application, formName, keyData.get(), FALSE,
                           &specifier);
  if (err != noErr) {
    return err;
  }
  *objSpecifier = specifier;
  return noErr;
}

QZ_EXTERN_C QZ_EXPORT OSErr MoreAEOCreateObjSpecifierFromFSRef(const FSRef *ref,
                                                               AEDesc *objSpecifier) {
  if (ref == nullptr) {
    return paramErr;
  }
  // The URL made from an existing folder ends in '/', and that is what the next call goes by to
  // choose between folder and file. A null objSpecifier is left for that call to refuse.
  qz::CFRef<CFURLRef> url = qz::adopt(CFURLCreateFromFSRef(kCFAllocatorDefault, ref));
  if (!url) {
    return errFSPathTooLong;
  }
  return MoreAEOCreateObjSpecifierFromCFURLRef(url.get(), objSpecifier);
}

QZ_EXTERN_C QZ_EXPORT OSErr MoreAECreateAEDescFromCFString(CFStringRef string, AEDesc *desc) {
  if (string == nullptr || desc == nullptr) {
    return paramErr;
  }
  const CFIndex length = CFStringGetLength(string);
  // Length is in UTF-16 units, not characters: "abc" gives 6 bytes, and a character above U+FFFF
  // takes 4.
  const Size byteCount = static_cast<Size>(length) * static_cast<Size>(sizeof(UniChar));
  ScopedPtr block(byteCount);
  if (block.get() == nullptr) {
    return block.error() != noErr ? block.error() : static_cast<OSErr>(memFullErr);
  }
  CFStringGetCharacters(string, CFRangeMake(0, length), reinterpret_cast<UniChar *>(block.get()));
  AEDesc text;
  AEInitializeDesc(&text);
  const OSErr err = AECreateDesc(typeUnicodeText, block.get(), byteCount, &text);
  if (err == noErr) {
    *desc = text;
  }
  return err;
}

QZ_EXTERN_C QZ_EXPORT OSErr MoreAEGetCFStringFromDescriptor(const AEDesc *desc,
                                                            CFStringRef *string) {
  if (string == nullptr) {
    return paramErr;
  }
  if (desc == nullptr) {
    return errAENotAEDesc;
  }
  qz::ScopedAEDesc text;
  // The conversion goes into a separate descriptor, so desc is not changed, and the size below is
  // that of the converted text rather than of the original data.
  OSErr err = AECoerceDesc(desc, typeUnicodeText, text.get());
  if (err != noErr) {
    return err;
  }
  const Size dataSize = AEGetDescDataSize(text.get());
  ScopedPtr block(dataSize);
  if (block.error() != noErr || block.get() == nullptr) {
    return block.error() != noErr ? block.error() : static_cast<OSErr>(memFullErr);
  }
  err = AEGetDescData(text.get(), block.get(), dataSize);
  if (err != noErr) {
    return err;
  }
  // An odd last byte is no whole unit and is left out.
  CFStringRef result = CFStringCreateWithCharacters(kCFAllocatorDefault,
                                                    reinterpret_cast<const UniChar *>(block.get()),
                                                    static_cast<CFIndex>(dataSize / 2));
  if (result == nullptr) {
    return memFullErr;
  }
  *string = result;
  return noErr;
}

QZ_EXTERN_C QZ_EXPORT OSErr MoreAEGetHandlerError(const AppleEvent *reply) {
  if (reply == nullptr || reply->descriptorType == typeNull) {
    return noErr;
  }
  SInt16 handlerError = 0;
  DescType actualType = typeNull;
  Size actualSize = 0;
  const OSErr err = AEGetParamPtr(reply, keyErrorNumber, typeSInt16, &actualType, &handlerError,
                                  sizeof handlerError, &actualSize);
  // A reply without an error number is the normal sign of success, so "not found" must not be
  // passed on as a failure. Other read errors are.
  if (err == errAEDescNotFound) {
    return noErr;
  }
  if (err != noErr) {
    return err;
  }
  return handlerError;
}

QZ_EXTERN_C QZ_EXPORT OSErr MoreAESendEventReturnAEDesc(AEIdleUPP idleProc, const AppleEvent *event,
                                                        DescType desiredType, AEDesc *result) {
  if (idleProc == nullptr) {
    return paramErr;
  }
  qz::ScopedAEDesc reply;
  OSErr err =
      AESend(event, reply.get(), kAEWaitReply, kAENormalPriority, kNoTimeOut, idleProc, nullptr);
  if (err != noErr) {
    return err;
  }
  // The handler's error is looked at before the direct object. A reply holding only -43 would
  // otherwise come back as errAEDescNotFound and hide the real cause.
  err = MoreAEGetHandlerError(reply.get());
  if (err != noErr) {
    return err;
  }
  // Tested before result, so a null reply answers 0 even when result is null.
  if (reply.isNull()) {
    return noErr;
  }
  if (result == nullptr) {
    return paramErr;
  }
  AEDesc directObject;
  AEInitializeDesc(&directObject);
  // Gives a converted copy, which outlives the reply released at the end of this function.
  err = AEGetParamDesc(reply.get(), keyDirectObject, desiredType, &directObject);
  if (err == noErr) {
    *result = directObject;
  }
  return err;
}

QZ_EXTERN_C QZ_EXPORT OSErr MoreAESendEventNoReturnValue(AEIdleUPP idleProc,
                                                         const AppleEvent *event) {
  qz::ScopedAEDesc reply;
  // The idle routine alone chooses the mode: without one there is no waiting, and so no handler
  // error to read below.
  const AESendMode mode = idleProc != nullptr ? kAEWaitReply : kAENoReply;
  const OSErr err =
      AESend(event, reply.get(), mode, kAENormalPriority, kNoTimeOut, idleProc, nullptr);
  if (err != noErr) {
    return err;
  }
  return mode == kAEWaitReply ? MoreAEGetHandlerError(reply.get()) : static_cast<OSErr>(noErr);
}

QZ_EXTERN_C QZ_EXPORT OSErr GetCommentCFString(const FSRef *ref, CFStringRef *comment,
                                               AEIdleUPP idleProc) {
  if (idleProc == nullptr) {
    return paramErr;
  }
  AppleEvent event;
  AEInitializeDesc(&event);
  {
    // The inner scope releases the specifier before the send, which may wait for a long time. Only
    // the event is held meanwhile.
    qz::ScopedAEDesc fileSpecifier;
    const OSErr err = MoreAEOCreateObjSpecifierFromFSRef(ref, fileSpecifier.get());
    if (err != noErr) {
      return err;
    }
    // The event holds its own copy of the specifier.
    const OSErr buildErr =
        buildCommentEvent(kAEGetData, kGetCommentFormat, fileSpecifier.get(), nullptr, &event);
    if (buildErr != noErr) {
      return buildErr;
    }
  }
  qz::ScopedAEDesc directObject;
  OSErr err = MoreAESendEventReturnAEDesc(idleProc, &event, typeUnicodeText, directObject.get());
  // The event is a plain descriptor with no scoped owner, so it is disposed of by hand, before err
  // is tested, to cover both success and failure of the send. A return added between building and
  // this line would leak it.
  AEDisposeDesc(&event);
  if (err != noErr) {
    return err;
  }
  // After a null reply err is 0 and directObject is still null, so this conversion decides the
  // result.
  err = MoreAEGetCFStringFromDescriptor(directObject.get(), comment);
  return err;
}

QZ_EXTERN_C QZ_EXPORT OSErr SetCommentCFString(const FSRef *ref, CFStringRef comment,
                                               AEIdleUPP idleProc) {
  qz::ScopedAEDesc fileSpecifier;
  OSErr err = MoreAEOCreateObjSpecifierFromFSRef(ref, fileSpecifier.get());
  if (err != noErr) {
    return err;
  }
  qz::ScopedAEDesc commentText;
  // A null comment is refused here with paramErr, before anything is sent; AppendToFinderComments
  // relies on this when it could not join its strings. An item that gives no specifier has already
  // returned its own error.
  err = MoreAECreateAEDescFromCFString(comment, commentText.get());
  if (err != noErr) {
    return err;
  }
  // Built only once both parts exist, so a failure in any step up to here leaves the item's
  // comment as it was.
  qz::ScopedAEDesc event;
  err = buildCommentEvent(kAESetData, kSetCommentFormat, fileSpecifier.get(), commentText.get(),
                          event.get());
  if (err != noErr) {
    return err;
  }
  return MoreAESendEventNoReturnValue(idleProc, event.get());
}
