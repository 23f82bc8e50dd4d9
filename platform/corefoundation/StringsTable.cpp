/*
 * Turns the raw bytes of a strings table into a new dictionary that the caller releases. The
 * leading bytes choose the route: a UTF-16 byte-order mark, the binary property-list magic, a
 * first '<', or else UTF-8 text. Property lists are parsed elsewhere and copied here with a filter
 * on their values. Text is first brought to UTF-16 units, then walked once by a parser whose
 * methods share one forward-moving position. A failure in any of them travels up as false, and the
 * entry point then empties what was filled in so far.
 */
#include "PropertyList.h"
#include "StringsTable_p.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

#include <limits>
#include <string>
#include <vector>

namespace qz::strings {

namespace {

using Units = std::basic_string<UniChar>;

CFMutableDictionaryRef newTable() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

CFRef<CFStringRef> stringOf(const Units &units) {
  return adopt(CFStringCreateWithCharacters(kCFAllocatorDefault, units.data(),
                                            static_cast<CFIndex>(units.size())));
}

// The classic text form, one pass over its UTF-16 units.
class TextParser {
public:
  explicit TextParser(const Units &text) : text_(text) {}

  // Stores each pair as soon as its ';' is read, so after false the table still holds the pairs
  // before the damage; the caller has to clear it.
  bool parse(CFMutableDictionaryRef table) {
    while (true) {
      if (!skipSpaceAndComments()) {
        return false;
      }
      // The only successful end is here, between pairs: a last pair without its ';' fails further
      // down.
      if (pos_ >= text_.size()) {
        return true;
      }
      Units key;
      if (!token(key) || !skipSpaceAndComments() || pos_ >= text_.size()) {
        return false;
      }
      Units value;
      // The check above has already ruled out the end of the text, so reading this unit is in
      // range.
      if (text_[pos_] == '=') {
        ++pos_;
        if (!skipSpaceAndComments() || !token(value) || !skipSpaceAndComments() ||
            pos_ >= text_.size()) {
          return false;
        }
      } else {
        value = key;
      }
      if (text_[pos_] != ';') {
        return false;
      }
      ++pos_;
      CFDictionarySetValue(table, stringOf(key).get(), stringOf(value).get());
    }
  }

private:
  static bool isSpace(UniChar c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C ||
           c == 0x00A0 || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
  }
  // A '/' counts as part of a word, so a/b stays one token; comments are looked for only between
  // tokens.
  static bool isWordChar(UniChar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == ':' || c == '/' || c == '$';
  }
  static int hexValue(UniChar c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }

  // False for a comment that never ends.
  bool skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      const UniChar c = text_[pos_];
      if (isSpace(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const size_t end = text_.find(Units{'*', '/'}, pos_ + 2);
        if (end == Units::npos) {
          return false;
        }
        pos_ = end + 2;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        // The line break itself is left for the next turn, which skips it as space; the end of the
        // text also ends such a comment.
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') {
          ++pos_;
        }
      } else {
        return true;
      }
    }
    return true;
  }

  // An unquoted word needs at least one unit, while a quoted token may be empty. Quoted text is
  // appended, so out must come in empty.
  bool token(Units &out) {
    if (pos_ >= text_.size()) {
      return false;
    }
    if (text_[pos_] == '"') {
      ++pos_;
      return quoted(out);
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && isWordChar(text_[pos_])) {
      ++pos_;
    }
    out.assign(text_, start, pos_ - start);
    return pos_ > start;
  }

  // Starts just past the opening quote and ends just past the closing one; false when the text
  // runs out first.
  bool quoted(Units &out) {
    while (pos_ < text_.size()) {
      const UniChar c = text_[pos_++];
      if (c == '"') {
        return true;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) {
        return false;
      }
      const UniChar e = text_[pos_++];
      switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'a':
        out.push_back(0x07);
        break;
      case 'b':
        out.push_back(0x08);
        break;
      case 'f':
        out.push_back(0x0C);
        break;
      case 'v':
        out.push_back(0x0B);
        break;
      case 'U':
      case 'u': {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = pos_ < text_.size() ? hexValue(text_[pos_]) : -1;
          if (digit < 0) {
            return false;
          }
          value = value * 16 + static_cast<unsigned>(digit);
          ++pos_;
        }
        out.push_back(static_cast<UniChar>(value));
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Up to three octal digits.
          unsigned value = e - '0';
          // For \101 the value goes 1, 8, 65, which is 'A'. The largest, \777, is 511 and still
          // fits one unit; a fourth digit is ordinary text.
          for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
               ++i) {
            value = value * 8 + (text_[pos_++] - '0');
          }
          out.push_back(static_cast<UniChar>(value));
        } else {
          // \" \\ \' and any other character stand for themselves.
          out.push_back(e);
        }
        break;
      }
    }
    return false;
  }

  const Units &text_;
  size_t pos_ = 0;
};

CFDictionaryRef fromPropertyList(const uint8_t *bytes, size_t length) {
  auto plist = adopt(QZPropertyListCreateWithData(bytes, static_cast<CFIndex>(length)));
  CFMutableDictionaryRef table = newTable();
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) {
    return table;
  }
  const auto dictionary = static_cast<CFDictionaryRef>(plist.get());
  const CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void *> keys(static_cast<size_t>(count));
  std::vector<const void *> values(static_cast<size_t>(count));
  // These pointers are borrowed from plist, which lives until the return; the table's callbacks
  // retain what it stores.
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (CFGetTypeID(values[i]) == CFStringGetTypeID()) {
      CFDictionarySetValue(table, keys[i], values[i]);
    }
  }
  return table;
}

// UTF-16 text after a byte-order mark; false for an odd length.
bool decodeUTF16(const uint8_t *bytes, size_t length, bool bigEndian, Units &out) {
  if (length % 2 != 0) {
    return false;
  }
  out.reserve(length / 2);
  for (size_t i = 0; i < length; i += 2) {
    // The bytes 41 00 in little-endian order give high 0 and low 0x41, hence 'A'. The even length
    // keeps i + 1 in range.
    const unsigned high = bigEndian ? bytes[i] : bytes[i + 1];
    const unsigned low = bigEndian ? bytes[i + 1] : bytes[i];
    out.push_back(static_cast<UniChar>((high << 8) | low));
  }
  return true;
}

}  // namespace

CFDictionaryRef parseTable(const uint8_t *bytes, size_t length) {
  if (bytes == nullptr || length == 0) {
    return newTable();
  }
  Units text;
  if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (!decodeUTF16(bytes + 2, length - 2, false, text)) {
      return newTable();
    }
  } else if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    if (!decodeUTF16(bytes + 2, length - 2, true, text)) {
      return newTable();
    }
  } else {
    size_t start = length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    size_t first = start;
    // Leading space is skipped only to look for '<'; the binary magic must stand directly at
    // start.
    while (first < length && (bytes[first] == ' ' || bytes[first] == '\t' || bytes[first] == '\n' ||
                              bytes[first] == '\r')) {
      ++first;
    }
    // Property lists start with their magic or with markup; the text form
    // never starts with '<'.
    if (length - start >= 8 &&
        std::string(reinterpret_cast<const char *>(bytes + start), 8) == "bplist00") {
      // The mark is dropped here because offsets inside a binary property list count from its
      // magic.
      return fromPropertyList(bytes + start, length - start);
    }
    if (first < length && bytes[first] == '<') {
      return fromPropertyList(bytes, length);
    }
    // CFIndex is signed, so a larger length would not survive the cast below.
    if (length - start > static_cast<size_t>(std::numeric_limits<CFIndex>::max())) {
      return newTable();
    }
    auto decoded = adopt(CFStringCreateWithBytes(kCFAllocatorDefault, bytes + start,
                                                 static_cast<CFIndex>(length - start),
                                                 kCFStringEncodingUTF8, false));
    // Bytes that are not valid UTF-8 give no string, and so an empty table.
    if (!decoded) {
      return newTable();
    }
    if (CFStringGetLength(decoded.get()) > 0) {
      text.assign(CFStringGetCharactersPtr(decoded.get()),
                  static_cast<size_t>(CFStringGetLength(decoded.get())));
    }
  }
  CFMutableDictionaryRef table = newTable();
  // Clears the pairs stored before the parser failed, so that no partial table gets out.
  if (!TextParser(text).parse(table)) {
    CFDictionaryRemoveAllValues(table);
  }
  return table;
}

}  // namespace qz::strings
