// The tool's Unicode work through ICU: keywords from the command line are
// taken in NFC, so that "é" typed as one code point or as "e" and a
// combining accent is the same keyword; folding and lower-casing use the
// root rules, never the environment's locale.

#include "engine/Unicode_p.h"

#include <string>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace qzk {
namespace {

// Strict UTF-8 to UTF-16: ill-formed input (overlong forms, surrogates,
// truncated sequences) is refused. One pass: UTF-16 never needs more units
// than UTF-8 has bytes.
bool toUTF16(std::string_view utf8, std::u16string &out) {
  out.assign(utf8.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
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

std::u16string normalize(const UNormalizer2 *form, const std::u16string &text) {
  return transform(text, [&](UChar *buffer, int32_t capacity, UErrorCode *error) {
    return unorm2_normalize(form, text.data(), static_cast<int32_t>(text.size()), buffer, capacity,
                            error);
  });
}

std::u16string fold(const std::u16string &text) {
  return transform(text, [&](UChar *buffer, int32_t capacity, UErrorCode *error) {
    return u_strFoldCase(buffer, capacity, text.data(), static_cast<int32_t>(text.size()),
                         U_FOLD_CASE_DEFAULT, error);
  });
}

}  // namespace

bool normalizeNFC(std::string_view utf8, std::string &out) {
  // ASCII text is well-formed and its own NFC form: most keywords and
  // queries are, and need no ICU (nor its data paged in).
  if (isASCII(utf8)) {
    out.assign(utf8);
    return true;
  }
  std::u16string text;
  if (!toUTF16(utf8, text)) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) {
    return false;
  }
  out = toUTF8(normalize(nfc, text));
  return true;
}

std::string foldCase(std::string_view utf8) {
  // Full case folding takes ASCII to ASCII letter by letter (A-Z to a-z,
  // nothing else changes), so that a keyword of ASCII alone needs no ICU.
  if (isASCII(utf8)) {
    std::string out(utf8);
    for (char &c : out) {
      c = asciiLower(c);
    }
    return out;
  }
  std::u16string text;
  if (!toUTF16(utf8, text)) {
    return std::string(utf8);
  }
  return toUTF8(fold(text));
}

std::string canonicalFoldCase(std::string_view utf8) {
  std::u16string text;
  if (!toUTF16(utf8, text)) {
    return std::string(utf8);
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
  const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) {
    return std::string(utf8);
  }
  // Canonical caseless matching: fold the decomposed text, then compose.
  return toUTF8(normalize(nfc, fold(normalize(nfd, text))));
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
