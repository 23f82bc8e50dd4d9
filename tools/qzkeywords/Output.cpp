/*
 * Turns Core Foundation objects and raw path bytes into JSON and writes JSON to stdout.
 * Property-list values are converted recursively, so containers nest in the result as they do in
 * the source. Paths take a separate route: a strict UTF-8 check decides between a plain string and
 * a pair made of a displayable string and base64 of the exact bytes. Nothing here keeps state
 * between calls.
 */
#include "Output.h"

#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

#include <cstdint>
#include <cstdio>

namespace qzk {

// Containers call this again for each element, so the recursion is as deep as the nesting, and a
// null element becomes JSON null.
nlohmann::json toJSON(CFTypeRef object) {
  if (object == nullptr) {
    return nullptr;
  }
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    return qz::toUTF8(static_cast<CFStringRef>(object));
  }
  if (type == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(object)) != 0;
  }
  if (type == CFNumberGetTypeID()) {
    const auto number = static_cast<CFNumberRef>(object);
    if (CFNumberIsFloatType(number)) {
      double value = 0;
      CFNumberGetValue(number, kCFNumberDoubleType, &value);
      return value;
    }
    // A value above 2^63 - 1 does not fit the int64_t read below, so it is fetched as unsigned.
    if (QZNumberIsUnsigned64(number)) {
      uint64_t value = 0;
      CFNumberGetValue(number, kQZNumberUInt64Type, &value);
      return value;
    }
    int64_t value = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &value);
    return value;
  }
  if (type == CFArrayGetTypeID()) {
    auto array = nlohmann::json::array();
    const auto cfArray = static_cast<CFArrayRef>(object);
    for (CFIndex i = 0; i < CFArrayGetCount(cfArray); ++i) {
      array.push_back(toJSON(CFArrayGetValueAtIndex(cfArray, i)));
    }
    return array;
  }
  if (type == CFDictionaryGetTypeID()) {
    auto dictionary = nlohmann::json::object();
    const auto cfDictionary = static_cast<CFDictionaryRef>(object);
    const CFIndex count = CFDictionaryGetCount(cfDictionary);
    std::vector<const void *> keys(static_cast<size_t>(count));
    std::vector<const void *> values(static_cast<size_t>(count));
    // Fills both arrays in step: keys[i] belongs to values[i]. The pointers are borrowed from the
    // dictionary, so none is released here.
    CFDictionaryGetKeysAndValues(cfDictionary, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
      // JSON member names are strings, so an entry with any other kind of key is left out.
      if (CFGetTypeID(keys[i]) == CFStringGetTypeID()) {
        dictionary[qz::toUTF8(static_cast<CFStringRef>(keys[i]))] = toJSON(values[i]);
      }
    }
    return dictionary;
  }
  // The copied description is owned by this function; adopt hands it to a handle that releases it.
  const auto description = qz::adopt(CFCopyDescription(object));
  return qz::toUTF8(description.get());
}

bool isUTF8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    // Only the second byte has a range that depends on the first. E0 80 80 would be an overlong
    // form of U+0000, so after E0 the second byte starts at A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      low = c == 0xE0 ? 0xA0 : 0x80;
      high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      low = c == 0xF0 ? 0x90 : 0x80;
      high = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // i < n holds here, so the subtraction cannot wrap, and passing this test keeps the reads
    // below inside text.
    if (n - i < length) {
      return false;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) {
      return false;
    }
    for (size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    // v holds 24 bits, so the top six need no mask. Bytes 4D 61 6E give 19, 22, 5 and 46, which is
    // "TWFu".
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes remain, and the missing low bits stay zero. A lone FF gives 63 and 48, then
  // padding: "/w==".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The path for showing: each ill-formed sequence as U+FFFD.
nlohmann::json shownPath(std::string_view path) {
  // Building the json string does not check its bytes; dump does, and would throw without the
  // replace handler. Parsing the result back yields a value that is valid UTF-8.
  const std::string text =
      nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(text);
}

}  // namespace

void putPath(nlohmann::json &object, std::string_view path, const char *member) {
  if (isUTF8(path)) {
    object[member] = std::string(path);
    return;
  }
  // For the bytes 61 FF and member "path", "path" is "a" followed by U+FFFD and "path_bytes" is
  // "Yf8=".
  object[member] = shownPath(path);
  object[std::string(member) + "_bytes"] = base64(path);
}

nlohmann::json pathElement(std::string_view path) {
  if (isUTF8(path)) {
    return std::string(path);
  }
  nlohmann::json object = nlohmann::json::object();
  putPath(object, path);
  return object;
}

void printJSON(const nlohmann::json &value, bool oneLine) {
  // An indent of -1 puts everything on one line; 2 spreads it over indented lines.
  const std::string text =
      value.dump(oneLine ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace qzk
