// The same-keyword rule and the checks of keywords, for hosts.

#include "engine/Keywords_p.h"
#include "engine/Text_p.h"
#include "engine/Unicode_p.h"

#include <cstring>
#include <new>
#include <vector>

namespace qzk::engine {

// Text is normalized before anything is measured or searched, so the checks apply to the form that
// gets stored. The first problem found wins: "a;" followed by a tab reports the separator, not the
// control character. On any result but kQZKeywordNotUTF8, normalized holds the NFC form, even when
// the keyword is refused.
QZKeywordProblem checkKeyword(std::string_view text, std::string &normalized) {
  if (!normalizeNFC(text, normalized)) {
    return kQZKeywordNotUTF8;
  }
  if (normalized.empty()) {
    return kQZKeywordEmpty;
  }
  // The attribute has no escaping: a ";" would store two keywords that no
  // later removal finds as one. Control characters (U+0000 to U+001F,
  // U+007F) have no place in a keyword either.
  for (const char c : normalized) {
    if (c == ';') {
      return kQZKeywordHasSeparator;
    }
    // The cast matters where char is signed: the bytes of "é" (0xC3 0xA9) would be negative there,
    // hence below 0x20, and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return kQZKeywordHasControl;
    }
  }
  // Counts bytes, not characters: 65535 bytes pass, 65536 do not.
  return normalized.size() > kLongestKeyword ? kQZKeywordTooLong : kQZKeywordFine;
}

std::string problemText(QZKeywordProblem problem) {
  switch (problem) {
  case kQZKeywordNotUTF8:
    return text("the keyword is not valid UTF-8 text");
  case kQZKeywordEmpty:
    return text("the keyword is empty");
  case kQZKeywordHasSeparator:
    return text("the keyword contains \";\", which separates keywords");
  case kQZKeywordHasControl:
    return text("the keyword contains a control character");
  case kQZKeywordTooLong:
    return text("the keyword is too long");
  case kQZKeywordFine:
    break;
  }
  return {};
}

std::string matchKey(std::string_view utf8) {
  // ASCII text is already NFC and its full case folding is plain lower-casing, so this shortcut
  // yields the key the Unicode path would. "K" gives "k" here, and U+212A KELVIN SIGN gives the
  // same "k" below.
  if (isASCII(utf8)) {
    std::string key(utf8);
    for (char &c : key) {
      c = asciiLower(c);
    }
    return key;
  }
  return canonicalFoldCase(utf8);
}

char *copyString(std::string_view text) {
  // The extra byte holds the terminator, which a string_view need not have. The caller releases
  // the copy with free().
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  return copy;
}

}  // namespace qzk::engine

using namespace qzk::engine;

extern "C" QZStatus QZKeywordCheck(const char *text, QZKeywordProblem *problem) {
  if (text == nullptr) {
    return kQZStatusInvalidArgument;
  }
  try {
    std::string normalized;
    const QZKeywordProblem found = checkKeyword(text, normalized);
    // The caller may pass null to get the status alone. When there is a place for it, the problem
    // is written on success too, as kQZKeywordFine.
    if (problem != nullptr) {
      *problem = found;
    }
    return found == kQZKeywordFine ? kQZStatusOK : kQZStatusInvalidKeyword;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" QZStatus QZKeywordCopyNormalized(const char *text, char **normalized) {
  if (text == nullptr || normalized == nullptr) {
    return kQZStatusInvalidArgument;
  }
  try {
    std::string nfc;
    if (checkKeyword(text, nfc) != kQZKeywordFine) {
      return kQZStatusInvalidKeyword;
    }
    char *copy = copyString(nfc);
    if (copy == nullptr) {
      return kQZStatusNoMemory;
    }
    *normalized = copy;
    return kQZStatusOK;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" QZStatus QZKeywordCopyKey(const char *text, char **key) {
  if (text == nullptr || key == nullptr) {
    return kQZStatusInvalidArgument;
  }
  try {
    std::string nfc;
    // Only well-formedness is asked here, so an empty text or one with ";" still gets a key. The
    // check has to come first because matchKey passes ill-formed bytes through; nfc itself is not
    // used further.
    if (!qzk::normalizeNFC(text, nfc)) {
      return kQZStatusInvalidKeyword;
    }
    char *copy = copyString(matchKey(text));
    if (copy == nullptr) {
      return kQZStatusNoMemory;
    }
    *key = copy;
    return kQZStatusOK;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" bool QZKeywordsAreSame(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  // Identical bytes are the same keyword even when they are not valid UTF-8, and this answer
  // allocates nothing.
  if (std::strcmp(a, b) == 0) {
    return true;
  }
  try {
    std::string nfc;
    if (!qzk::normalizeNFC(a, nfc) || !qzk::normalizeNFC(b, nfc)) {
      return false;
    }
    return matchKey(a) == matchKey(b);
  } catch (const std::bad_alloc &) {
    // A bool has no room for a status, so running out of memory reads as "not the same".
    return false;
  }
}

extern "C" QZStatus QZKeywordValueSplit(const char *value, size_t length, QZStringList *keywords) {
  if ((value == nullptr && length != 0) || keywords == nullptr) {
    return kQZStatusInvalidArgument;
  }
  try {
    // Every ";" ends a keyword; the empty pieces (after the final ";", or
    // between two) are no keywords.
    std::vector<std::string_view> pieces;
    const std::string_view text(value == nullptr ? "" : value, length);
    size_t start = 0;
    // Runs one step past the last byte so that a final piece without ";" is closed too. For
    // "a;;b", i=1 adds "a", i=2 finds start already at 2 and adds nothing, and i=4, the end, adds
    // "b".
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ';') {
        if (i > start) {
          pieces.push_back(text.substr(start, i - start));
        }
        start = i + 1;
      }
    }
    QZStringList list;
    // The pieces only point into value; fillList makes the copies the caller will own. It works on
    // a local list, so *keywords is untouched on failure.
    if (!fillList(list, pieces)) {
      return kQZStatusNoMemory;
    }
    *keywords = list;
    return kQZStatusOK;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}
