// Small helpers for the Apple Event Manager tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "carbon/AEBuild.h"
#include "carbon/AEDataModel.h"
#include "carbon/AEObjects.h"

namespace qz::test {

// A descriptor disposed of at the end of its scope.
struct ScopedDesc {
  AEDesc d{typeNull, nullptr};
  ScopedDesc() = default;
  // Copying is deleted because two holders of one dataHandle would both dispose of it.
  ScopedDesc(const ScopedDesc &) = delete;
  ScopedDesc &operator=(const ScopedDesc &) = delete;
  ~ScopedDesc() { AEDisposeDesc(&d); }
  // Yields the wrapped descriptor, so a ScopedDesc goes straight into an AEDesc output parameter;
  // the wrapper's own address takes std::addressof.
  AEDesc *operator&() { return &d; }
  const AEDesc *get() const { return &d; }
  bool isNull() const { return d.descriptorType == typeNull && d.dataHandle == nullptr; }
};

inline std::vector<unsigned char> dataOf(const AEDesc *desc) {
  std::vector<unsigned char> out(static_cast<std::size_t>(AEGetDescDataSize(desc)));
  if (!out.empty()) {
    AEGetDescData(desc, out.data(), static_cast<Size>(out.size()));
  }
  return out;
}

inline std::string textOf(const AEDesc *desc) {
  auto bytes = dataOf(desc);
  return std::string(bytes.begin(), bytes.end());
}

inline std::u16string unitsOf(const AEDesc *desc) {
  auto bytes = dataOf(desc);
  // Whole units only: 5 bytes give 2 units and the odd byte is dropped.
  std::u16string out(bytes.size() / 2, u'\0');
  if (!out.empty()) {
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
  }
  return out;
}

inline OSErr makeUnicode(const std::u16string &text, AEDesc *out) {
  return AECreateDesc(typeUnicodeText, text.data(), static_cast<Size>(text.size() * 2), out);
}

inline OSType codeOf(const AEDesc *desc) {
  OSType code = 0;
  // Data of any other length leaves the answer 0.
  if (AEGetDescDataSize(desc) == 4) {
    AEGetDescData(desc, &code, 4);
  }
  return code;
}

inline std::string codeName(OSType code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    // The highest byte comes first: for 0x74657374 the shifts 24, 16, 8 and 0 give t, e, s, t.
    s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  }
  return s;
}

// The array of five is four characters and the terminator, so a literal of another length does not
// compile. The unsigned char casts keep bytes above 0x7F from spreading their sign bit.
inline constexpr OSType fourcc(const char (&s)[5]) {
  return (static_cast<OSType>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<OSType>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<OSType>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<OSType>(static_cast<unsigned char>(s[3]));
}

}  // namespace qz::test
