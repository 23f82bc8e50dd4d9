/*
 * Turns keywords into the two forms by which they are stored and compared. The place form blanks
 * control characters and trims Unicode white space from both ends, keeping case and spelling. The
 * match key starts from that form and removes differences of case and composition, so two keywords
 * are the same when their keys are equal. No state is shared, and text that cannot be normalized
 * falls back to its place form as key.
 */
#include "interop/KeywordPlaces_p.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace qz::interop {
namespace {

// The length of the UTF-8 sequence at text[at] and its code point; 1 and
// U+FFFD for a byte that begins none.
size_t decodeAt(const std::string &text, size_t at, UChar32 &code) {
  int32_t i = static_cast<int32_t>(at);
  const int32_t length = static_cast<int32_t>(text.size());
  U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), i, length, code);
  // U8_NEXT gives a negative code for ill-formed bytes but still advances i, so a caller stepping
  // by the returned length makes progress.
  if (code < 0) {
    code = 0xFFFD;
  }
  return static_cast<size_t>(i) - at;
}

// The start of the code point that ends just before text[end].
size_t previousStart(const std::string &text, size_t end) {
  // Needs end > 0, or the subtraction wraps around.
  size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && end - at < 4) {
    --at;
  }
  return at;
}

// Unicode's White_Space property (a fixed set).
bool isWhiteSpace(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string placeForm(const std::string &keyword) {
  std::string out = keyword;
  for (char &c : out) {
    // Bytes of a multi-byte sequence are 0x80 or above, so this bytewise pass leaves them whole.
    // "\tred\nfox" becomes " red fox", then loses its leading space below.
    if (isControl(static_cast<unsigned char>(c))) {
      c = ' ';
    }
  }
  size_t begin = 0;
  size_t end = out.size();
  while (begin < end) {
    UChar32 code = 0;
    const size_t length = decodeAt(out, begin, code);
    if (!isWhiteSpace(code)) {
      break;
    }
    begin += length;
  }
  while (end > begin) {
    const size_t start = previousStart(out, end);
    UChar32 code = 0;
    // The decoded sequence must reach exactly to end; otherwise stray continuation bytes after a
    // space would be cut off with it.
    if (decodeAt(out, start, code) != end - start || !isWhiteSpace(code)) {
      break;
    }
    end = start;
  }
  return out.substr(begin, end - begin);
}

bool storableInAttribute(const std::string &keyword) {
  for (const char c : keyword) {
    // The attribute's reader splits at ';', so a keyword holding one would come back as two.
    if (c == ';' || isControl(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string matchKey(const std::string &raw) {
  const std::string keyword = placeForm(raw);
  // NFC and full case folding take ASCII to ASCII letter by letter.
  bool ascii = true;
  for (const char c : keyword) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (ascii) {
    std::string out = keyword;
    for (char &c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, keyword.data(), static_cast<int32_t>(keyword.size()), &status);
  // Measuring with no buffer reports an overflow even when it succeeds, so that status is let
  // through.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return keyword;
  }
  std::u16string units(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), length, nullptr, keyword.data(), static_cast<int32_t>(keyword.size()),
                &status);
  if (U_FAILURE(status)) {
    return keyword;
  }
  const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) {
    return keyword;
  }
  // Fold, then NFC again: folding can undo a composition.
  auto normalize = [&](const std::u16string &in, std::u16string &out) {
    UErrorCode s = U_ZERO_ERROR;
    const int32_t n =
        unorm2_normalize(nfc, in.data(), static_cast<int32_t>(in.size()), nullptr, 0, &s);
    out.assign(static_cast<size_t>(n), u'\0');
    // ICU calls do nothing when handed a failed status, so the overflow left by measuring must be
    // cleared first.
    s = U_ZERO_ERROR;
    unorm2_normalize(nfc, in.data(), static_cast<int32_t>(in.size()), out.data(), n, &s);
    return U_SUCCESS(s);
  };
  std::u16string composed;
  if (!normalize(units, composed)) {
    return keyword;
  }
  status = U_ZERO_ERROR;
  // Folding can lengthen text: "Straße" becomes "strasse", the key the ASCII path gives "STRASSE".
  const int32_t foldedLength =
      u_strFoldCase(nullptr, 0, composed.data(), static_cast<int32_t>(composed.size()),
                    U_FOLD_CASE_DEFAULT, &status);
  std::u16string folded(static_cast<size_t>(foldedLength), u'\0');
  status = U_ZERO_ERROR;
  u_strFoldCase(folded.data(), foldedLength, composed.data(), static_cast<int32_t>(composed.size()),
                U_FOLD_CASE_DEFAULT, &status);
  std::u16string key;
  if (U_FAILURE(status) || !normalize(folded, key)) {
    return keyword;
  }
  // One UTF-16 unit needs at most 3 UTF-8 bytes, and a surrogate pair 4 for its two units, so this
  // always suffices.
  std::string out(key.size() * 3, '\0');
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, key.data(),
              static_cast<int32_t>(key.size()), &status);
  if (U_FAILURE(status)) {
    return keyword;
  }
  out.resize(static_cast<size_t>(outLength));
  return out;
}

}  // namespace qz::interop
