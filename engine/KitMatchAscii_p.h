// The answer of the kit-match rule (KitMatch_p.h) for a keyword of ASCII
// alone, which needs no Unicode data: the tool gives it without loading the
// module that holds the rule, nor ICU with it.
#pragma once

#include <optional>
#include <string_view>

namespace qzk::kitmatch {

// The ASCII characters the rule refuses: U+0060 GRAVE ACCENT (which U+1FEF
// GREEK VARIA also stands for, folding to itself) and ";" (which U+037E
// GREEK QUESTION MARK stands for). For text of ASCII alone the rule needs no
// Unicode data: no two ASCII characters compose, full case folding goes
// character by character, and what is canonically equivalent to such text
// is made of each character's own equivalents (U+212A KELVIN SIGN for K,
// which folds to k as K does). The tool's tests hold this answer to the
// rule's for every ASCII character and across them.
inline bool asciiCharacterAgrees(unsigned char c) {
  return c != '`' && c != ';';
}

// The rule's answer for utf8 when it is ASCII alone; nothing otherwise.
inline std::optional<bool> asciiAgreesWithKey(std::string_view utf8) {
  bool agrees = true;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      return std::nullopt;
    }
    agrees = agrees && asciiCharacterAgrees(byte);
  }
  return agrees;
}

}  // namespace qzk::kitmatch
