// The tool's Unicode work through ICU: keywords from the command line are
// taken in NFC, so that "é" typed as one code point or as "e" and a
// combining accent is the same keyword; folding and lower-casing use the
// root rules, never the environment's locale.

#include "Tool.h"

#include <string>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace qzk {
namespace {

// Strict UTF-8 to UTF-16: ill-formed input (overlong forms, surrogates,
// truncated sequences) is refused.
bool toUTF16(std::string_view utf8, std::u16string &out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return false;
  }
  out.resize(static_cast<size_t>(length));
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()),
                &status);
  return U_SUCCESS(status);
}

std::string toUTF8(const std::u16string &utf16) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, utf16.data(), static_cast<int32_t>(utf16.size()), &status);
  std::string out(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, utf16.data(), static_cast<int32_t>(utf16.size()),
              &status);
  return U_SUCCESS(status) ? out : std::string();
}

// Runs an ICU string transformation that may lengthen its input, with the
// usual preflight for the size.
template <typename Transform> std::u16string transform(const std::u16string &in, Transform &&run) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = run(static_cast<UChar *>(nullptr), 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return in;
  }
  std::u16string out(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  run(out.data(), length, &status);
  return U_SUCCESS(status) ? out : in;
}

}  // namespace

bool normalizeNFC(std::string_view utf8, std::string &out) {
  std::u16string text;
  if (!toUTF16(utf8, text)) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) {
    return false;
  }
  const auto normalized = transform(text, [&](UChar *buffer, int32_t capacity, UErrorCode *error) {
    return unorm2_normalize(nfc, text.data(), static_cast<int32_t>(text.size()), buffer, capacity,
                            error);
  });
  out = toUTF8(normalized);
  return true;
}

std::string foldCase(std::string_view utf8) {
  std::u16string text;
  if (!toUTF16(utf8, text)) {
    return std::string(utf8);
  }
  return toUTF8(transform(text, [&](UChar *buffer, int32_t capacity, UErrorCode *error) {
    return u_strFoldCase(buffer, capacity, text.data(), static_cast<int32_t>(text.size()),
                         U_FOLD_CASE_DEFAULT, error);
  }));
}

std::string lowercase(std::string_view utf8) {
  std::u16string text;
  if (!toUTF16(utf8, text)) {
    return std::string(utf8);
  }
  return toUTF8(transform(text, [&](UChar *buffer, int32_t capacity, UErrorCode *error) {
    return u_strToLower(buffer, capacity, text.data(), static_cast<int32_t>(text.size()), "",
                        error);
  }));
}

}  // namespace qzk
