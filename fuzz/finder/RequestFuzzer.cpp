// Drives qz-finder's request handling with arbitrary bytes, as they would
// arrive from the bus. Only the reading handler runs, so that the fuzzer
// never writes to files that a fuzzed path happens to name.
//
// The first byte chooses the form of the input: a whole flattened event
// (odd), or (even) the key data of an otherwise well-formed request, so the
// HFS path checks are reached by mutating the path alone; bit 1 then chooses
// 'cfol' over 'file' and bit 2 puts the HFS path of the current folder in
// front of the fuzzed text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CommentHandlers.h"
#include "carbon/AEBuild.h"
#include "carbon/AEDataModel.h"
#include "carbon/AEObjects.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"

namespace {

std::string currentFolderHFSPath() {
  qz::CFRef<CFURLRef> url = qz::adopt(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("."), kCFURLPOSIXPathStyle, TRUE));
  if (!url) {
    return {};
  }
  qz::CFRef<CFStringRef> hfs = qz::adopt(CFURLCopyFileSystemPath(url.get(), kCFURLHFSPathStyle));
  return qz::toUTF8(hfs.get()) + ":";
}

OSErr buildRequest(const uint8_t *data, size_t size, AppleEvent *event) {
  const uint8_t flags = data[0];
  std::string key = (flags & 4U) != 0 ? currentFolderHFSPath() : std::string();
  key.append(reinterpret_cast<const char *>(data + 1), size - 1);
  AEDesc keyData;
  AEInitializeDesc(&keyData);
  OSErr err = AECreateDesc(typeUTF8Text, key.data(), static_cast<Size>(key.size()), &keyData);
  if (err != noErr) {
    return err;
  }
  AEDesc application;
  AEInitializeDesc(&application);
  AEDesc file;
  AEInitializeDesc(&file);
  err = CreateObjSpecifier((flags & 2U) != 0 ? cFolder : cFile, &application, formName, &keyData,
                           TRUE, &file);
  if (err != noErr) {
    return err;
  }
  const OSType signature = QZ_FOURCC('M', 'A', 'C', 'S');
  err = static_cast<OSErr>(AEBuildAppleEvent(
      kAECoreSuite, kAEGetData, typeApplSignature, &signature, sizeof signature,
      kAutoGenerateReturnID, kAnyTransactionID, event, nullptr,
      "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)}", &file));
  AEDisposeDesc(&file);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  AppleEvent event;
  AEInitializeDesc(&event);
  const OSStatus made = (data[0] & 1U) != 0
                            ? QZAEUnflattenDesc(data + 1, static_cast<Size>(size - 1), &event)
                            : buildRequest(data, size, &event);
  if (made != noErr) {
    return 0;
  }
  AppleEvent reply;
  AEInitializeDesc(&reply);
  if (AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, kAutoGenerateReturnID,
                         kAnyTransactionID, &reply) == noErr) {
    qz::finder::handleGetComment(&event, &reply, nullptr);
  }
  AEDisposeDesc(&reply);
  AEDisposeDesc(&event);
  return 0;
}
