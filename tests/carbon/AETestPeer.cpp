// A small peer that D-Bus starts by activation in the tests:
//   qz-ae-test-peer SIGN [MARKER]
// answers 'test'/'echo' with its direct object, and writes the direct
// object of 'test'/'note' (as UTF-8) to MARKER. It leaves after 5 s idle.
#include <cstdio>
#include <cstring>
#include <string>

#include "carbon/AEDataModel.h"
#include "carbon/AEInteraction.h"

namespace {

const char *gMarker = nullptr;

OSErr echo(const AppleEvent *event, AppleEvent *reply, SRefCon) {
  AEDesc direct{typeNull, nullptr};
  OSErr err = AEGetParamDesc(event, keyDirectObject, typeWildCard, &direct);
  if (err == noErr) {
    err = AEPutParamDesc(reply, keyDirectObject, &direct);
  }
  AEDisposeDesc(&direct);
  return err;
}

OSErr note(const AppleEvent *event, AppleEvent *, SRefCon) {
  AEDesc text{typeNull, nullptr};
  OSErr err = AEGetParamDesc(event, keyDirectObject, typeUTF8Text, &text);
  if (err == noErr && gMarker != nullptr) {
    std::string bytes(static_cast<std::size_t>(AEGetDescDataSize(&text)), '\0');
    AEGetDescData(&text, bytes.data(), static_cast<Size>(bytes.size()));
    const std::string partial = std::string(gMarker) + ".part";
    if (FILE *f = std::fopen(partial.c_str(), "w")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      std::rename(partial.c_str(), gMarker);
    }
  }
  AEDisposeDesc(&text);
  return err;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || std::strlen(argv[1]) != 4) {
    return 2;
  }
  gMarker = argc > 2 ? argv[2] : nullptr;
  const auto *s = reinterpret_cast<const unsigned char *>(argv[1]);
  const OSType signature = (OSType{s[0]} << 24) | (OSType{s[1]} << 16) | (OSType{s[2]} << 8) | OSType{s[3]};
  const AEEventClass test = QZ_FOURCC('t', 'e', 's', 't');
  AEInstallEventHandler(test, QZ_FOURCC('e', 'c', 'h', 'o'), NewAEEventHandlerUPP(echo), nullptr, false);
  AEInstallEventHandler(test, QZ_FOURCC('n', 'o', 't', 'e'), NewAEEventHandlerUPP(note), nullptr, false);
  return QZAERunServer(signature, 5) == noErr ? 0 : 1;
}
