/*
 * Reduces a keyword to a key under which spellings that differ only in letter case or in canonical
 * Unicode composition compare equal. The text goes from UTF-8 to UTF-16, through NFC, case folding
 * and NFC again, and back to UTF-8. A keyword that fails a checked step is its own key, so it then
 * matches by its exact bytes.
 */
#include "interop/KeywordPlaces_p.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace qz::interop {

std::string matchKey(const std::string &keyword) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, keyword.data(), static_cast<int32_t>(keyword.size()), &status);
  // Asked for the length alone, ICU answers U_BUFFER_OVERFLOW_ERROR for any text that is not
  // empty, so that status is the expected one here.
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
    s = U_ZERO_ERROR;
    unorm2_normalize(nfc, in.data(), static_cast<int32_t>(in.size()), out.data(), n, &s);
    return U_SUCCESS(s);
  };
  std::u16string composed;
  if (!normalize(units, composed)) {
    return keyword;
  }
  status = U_ZERO_ERROR;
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
  // A UTF-16 unit takes at most three bytes of UTF-8 (a surrogate pair is two units for four
  // bytes), so the result fits and outLength trims the rest.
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
