// The engine's Unicode work: NFC, full case folding and the canonical
// caseless key, through ICU (loaded on first use; text of ASCII alone never
// needs it).
#pragma once

#include <string>
#include <string_view>

namespace qzk {

// Unicode services of the engine (ICU, which text of ASCII alone never needs).
inline bool isASCII(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}
inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The NFC form of UTF-8 text; false when it is not well-formed UTF-8.
bool normalizeNFC(std::string_view utf8, std::string &out);
// Full case folding (root rules), for grouping keywords that match.
std::string foldCase(std::string_view utf8);
// Canonical caseless matching: the NFC form of the full case folding of the
// NFD form, so that canonically equivalent spellings of one keyword in any
// case give one key. Ill-formed UTF-8 is answered unchanged.
std::string canonicalFoldCase(std::string_view utf8);
// Full lower-casing (root locale).
std::string lowercase(std::string_view utf8);

// Whether the kit's duplicate test decides for the keyword (UTF-8) as its
// key would (KitMatch_p.h; the test is loaded as a module on first use).
bool kitDecidesAsKey(std::string_view keyword);

}  // namespace qzk
