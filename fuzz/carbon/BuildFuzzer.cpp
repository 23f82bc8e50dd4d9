// Any format string builds a descriptor or fails with an error, reading no
// more "(@)" arguments than it is given and nothing past its length.
#include <cstdint>
#include <cstdlib>

#include "carbon/AEBuild.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the form and how many arguments there are.
  const bool isParams = (data[0] & 1) != 0;
  const Size argCount = (data[0] >> 1) & 3;
  AEDesc text{typeNull, nullptr};
  AECreateDesc(typeUTF8Text, "x", 1, &text);
  AEDesc list{typeNull, nullptr};
  AECreateList(nullptr, 0, false, &list);
  AEDesc nullDesc{typeNull, nullptr};
  const AEDesc *args[] = {&text, &list, &nullDesc};
  AEDesc result{typeNull, nullptr};
  AEBuildError error{};
  const OSStatus err = QZAEBuildWithArgs(reinterpret_cast<const char *>(data + 1), static_cast<Size>(size - 1),
                                         isParams, args, argCount, &result, &error);
  if (err != noErr) {
    if (result.descriptorType != typeNull || result.dataHandle != nullptr) {
      std::abort();
    }
    if (err == errAEBuildSyntaxError && error.fErrorPos > size - 1) {
      std::abort();  // the fault lies inside the format
    }
  } else {
    // What builds can travel.
    if (AESizeOfFlattenedDesc(&result) == 0) {
      std::abort();
    }
  }
  AEDisposeDesc(&result);
  AEDisposeDesc(&text);
  AEDisposeDesc(&list);
  return 0;
}
