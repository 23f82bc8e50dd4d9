// Where the kit's duplicate test already decides as the tool's keyword key.
//
// The kit finds a keyword on a file when one stored element equals it after
// full case folding, code point for code point. The tool's rule is wider:
// two keywords are one when they are equal after NFC and full case folding
// (NFC, fold, NFC again). For most keywords the two answer alike for every
// stored element, and the handler's own test, under the lock it takes, is
// all an edit needs; the tool then reads nothing itself.
//
// They answer alike for a keyword k in NFC when every code point d of its
// folded form fold(k) is
//  - a plain starter: no canonical decomposition, combining class 0, and
//    nothing before it composes with it under NFC;
//  - not U+03B9 (the fold of U+0345, the one combining mark that folds to
//    a starter, for which folding and normalization do not commute);
//  - folded alike by everything canonically equivalent to it (so no
//    singleton such as U+1FEF GREEK VARIA, which folds to itself, stands
//    for U+0060 GRAVE ACCENT);
// and everything canonically equivalent to k, and to fold(k), folds to
// fold(k) (a few Tibetan letters, U+0F43 and its kind, decompose into two
// such starters: a keyword that holds such a pair is equivalent to the one
// letter, which folds to itself).
// Then fold(k) is in NFC and is k's key; an element s with fold(s) = fold(k)
// has key fold(k) (its code points fold to plain starters, so each begins a
// normalization segment of its own and folds after NFC as before it); and an
// element with key fold(k) folds to a string canonically equivalent to
// fold(k) that is its own fold, which by the third rule is fold(k) itself.
// Each code point of k is asked the same of itself (conservative: a
// decomposable letter such as U+00E9 always takes the careful path). The
// Unicode facts this leans on are checked over every code point by the
// tool's tests.
#pragma once

#include "engine/KitMatchAscii_p.h"

#include <string>
#include <string_view>
#include <unicode/caniter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace qzk::kitmatch {

inline icu::UnicodeString folded(const icu::UnicodeString &text) {
  icu::UnicodeString out(text);
  out.foldCase(U_FOLD_CASE_DEFAULT);  // the rule of the kit's comparison
  return out;
}

// No decomposition, class 0, and a normalization boundary before it.
inline bool isPlainStarter(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    return false;
  }
  icu::UnicodeString decomposition;
  return !nfd->getDecomposition(c, decomposition) && u_getCombiningClass(c) == 0 &&
         nfc->hasBoundaryBefore(c);
}

// Whether every string canonically equivalent to c folds as c does.
inline bool equivalentsFoldAlike(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text(c);
  icu::CanonicalIterator equivalents(text, status);
  if (U_FAILURE(status)) {
    return false;
  }
  const icu::UnicodeString fold = folded(text);
  for (icu::UnicodeString s = equivalents.next(); !s.isBogus(); s = equivalents.next()) {
    if (folded(s) != fold) {
      return false;
    }
  }
  return true;
}

// The rule above for one code point of a keyword.
inline bool codePointAgrees(UChar32 c) {
  if (!isPlainStarter(c) || !equivalentsFoldAlike(c)) {
    return false;
  }
  const icu::UnicodeString fold = folded(icu::UnicodeString(c));
  for (int32_t i = 0; i < fold.length();) {
    const UChar32 d = fold.char32At(i);
    if (d == 0x03B9 || !isPlainStarter(d) || (d != c && !equivalentsFoldAlike(d))) {
      return false;
    }
    i += U16_LENGTH(d);
  }
  return true;
}

// Whether every string canonically equivalent to text folds to fold.
inline bool equivalentsFoldTo(const icu::UnicodeString &text, const icu::UnicodeString &fold) {
  UErrorCode status = U_ZERO_ERROR;
  icu::CanonicalIterator equivalents(text, status);
  if (U_FAILURE(status)) {
    return false;
  }
  for (icu::UnicodeString s = equivalents.next(); !s.isBogus(); s = equivalents.next()) {
    if (folded(s) != fold) {
      return false;
    }
  }
  return true;
}

// Whether the kit's test decides for this keyword (UTF-8) as the keyword
// key would: it is well-formed, in NFC, every code point agrees, and so do
// the equivalents of the whole. The rule itself, for every keyword.
inline bool agreesWithKeyByRule(std::string_view utf8) {
  const auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string back;
  text.toUTF8String(back);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  if (back != utf8 || U_FAILURE(status) || !nfc->isNormalized(text, status) || U_FAILURE(status)) {
    return false;  // ill-formed (replaced on conversion), or not NFC
  }
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (!codePointAgrees(c)) {
      return false;
    }
    i += U16_LENGTH(c);
  }
  // Every code point is a plain starter whose singletons fold alike: what
  // is left are the decompositions into several starters, which are few.
  const icu::UnicodeString fold = folded(text);
  return equivalentsFoldTo(text, fold) && equivalentsFoldTo(fold, fold);
}

// As agreesWithKeyByRule; a keyword of ASCII alone is answered without
// building the canonical equivalents (whose data ICU makes on first use,
// for every code point, which takes longer than tagging many files).
inline bool agreesWithKey(std::string_view utf8) {
  const std::optional<bool> ascii = asciiAgreesWithKey(utf8);
  return ascii ? *ascii : agreesWithKeyByRule(utf8);
}

}  // namespace qzk::kitmatch
