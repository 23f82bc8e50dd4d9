// Any byte string decodes to a descriptor or to an error; what decodes
// flattens back to the same bytes and survives every reading call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "carbon/AEDataModel.h"

namespace {

void walk(const AEDesc *desc, int depth) {
  (void)AEGetDescDataSize(desc);
  long count = 0;
  if (AECountItems(desc, &count) != noErr) {
    std::vector<char> data(static_cast<std::size_t>(AEGetDescDataSize(desc)) + 1);
    AEGetDescData(desc, data.data(), static_cast<Size>(data.size()));
    AEDesc text{typeNull, nullptr};
    if (AECoerceDesc(desc, typeUnicodeText, &text) == noErr) {
      AEDesc back{typeNull, nullptr};
      AECoerceDesc(&text, typeUTF8Text, &back);
      AEDisposeDesc(&back);
    }
    AEDisposeDesc(&text);
    return;
  }
  for (long i = 1; i <= count; ++i) {
    AEDesc item{typeNull, nullptr};
    AEKeyword key = 0;
    if (AEGetNthDesc(desc, i, typeWildCard, &key, &item) != noErr) {
      std::abort();  // every item of a decoded list can be read
    }
    walk(&item, depth + 1);
    AEDisposeDesc(&item);
  }
  SInt16 errn = 0;
  AEGetParamPtr(desc, keyErrorNumber, typeSInt16, nullptr, &errn, sizeof errn, nullptr);
  OSType code = 0;
  AEGetAttributePtr(desc, keyEventClassAttr, typeType, nullptr, &code, sizeof code, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  AEDesc desc{typeNull, nullptr};
  if (QZAEUnflattenDesc(data, static_cast<Size>(size), &desc) != noErr) {
    if (desc.descriptorType != typeNull || desc.dataHandle != nullptr) {
      std::abort();  // a failure leaves nothing behind
    }
    return 0;
  }
  walk(&desc, 0);
  const Size flatSize = AESizeOfFlattenedDesc(&desc);
  std::vector<char> again(static_cast<std::size_t>(flatSize));
  Size written = 0;
  if (AEFlattenDesc(&desc, again.data(), flatSize, &written) != noErr ||
      static_cast<std::size_t>(written) != size || std::memcmp(again.data(), data, size) != 0) {
    std::abort();  // decoding is exact: the same tree flattens to the same bytes
  }
  AEDisposeDesc(&desc);
  return 0;
}
