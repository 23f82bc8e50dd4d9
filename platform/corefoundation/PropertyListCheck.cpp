#include "PropertyListCheck_p.h"
#include "PropertyListCodec_p.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::plist {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c) {
  return c != '\0' && !isSpace(c) && c != '>' && c != '/' && c != '<' && c != '=' && c != '"' &&
         c != '\'';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool isWholeInteger(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return false;
  }
  uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  // Negative values must fit a signed 64-bit integer.
  return !negative || magnitude <= (uint64_t{1} << 63);
}

bool isWholeReal(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+') {
    return false;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range (ERANGE) is still a real: it reads as infinity or zero.
  return (error == std::errc() || error == std::errc::result_out_of_range) &&
         end == text.data() + text.size();
}

// Base64 text as the format writes it: white space anywhere, whole groups
// of four, padding only at the end.
bool isBase64(std::string_view text) {
  size_t symbols = 0;
  size_t padding = 0;
  for (char c : text) {
    if (isSpace(c)) {
      continue;
    }
    const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++padding;
    } else if (!symbol || padding > 0) {
      return false;
    }
    ++symbols;
  }
  return symbols % 4 == 0 && padding <= 2;
}

// A date as the format writes it: YYYY-MM-DDTHH:MM:SSZ.
bool isDate(std::string_view text) {
  text = trim(text);
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kShape[i]) {
      return false;
    }
  }
  auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return number(5) >= 1 && number(5) <= 12 && number(8) >= 1 && number(8) <= 31 &&
         number(11) <= 23 && number(14) <= 59 && number(17) <= 60;
}

bool isAllowedCodePoint(uint32_t c) {
  if (c < 0x20) {
    return c == 0x09 || c == 0x0A || c == 0x0D;
  }
  if (c >= 0xD800 && c <= 0xDFFF) {
    return false;
  }
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

void appendUTF8(uint32_t c, std::string &out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A character reference or predefined entity at text (after '&', up to and
// including ';'), its character appended to out; the length consumed, 0
// when it is not one we allow.
size_t decodeEntity(std::string_view text, std::string &out) {
  const size_t semicolon = text.find(';');
  if (semicolon == std::string_view::npos || semicolon > 12) {
    return 0;
  }
  const std::string_view name = text.substr(0, semicolon);
  static const std::pair<std::string_view, char> kPredefined[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto &[entity, character] : kPredefined) {
    if (name == entity) {
      out.push_back(character);
      return semicolon + 1;
    }
  }
  if (name.size() >= 2 && name[0] == '#') {
    int base = 10;
    std::string_view digits = name.substr(1);
    if (digits.front() == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        !isAllowedCodePoint(value)) {
      return 0;
    }
    appendUTF8(value, out);
    return semicolon + 1;
  }
  return 0;
}

class XMLScanner {
public:
  // With build, the scanner also makes the objects of a list made only of
  // dictionaries, arrays, keys, strings and booleans, as it checks them;
  // anything else (another kind of value, markup inside a key or string)
  // stops it with needsParser() set.
  XMLScanner(std::string_view text, size_t maxDepth, bool build = false)
      : text_(text), maxElements_(maxDepth + 2), maxContainers_(maxDepth), build_(build) {}

  bool needsParser() const { return needsParser_; }
  CFTypeRef releaseRoot() { return root_.release(); }

  bool run() {
    for (char c : text_) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 && !isSpace(c)) {
        return false;
      }
    }
    while (pos_ < text_.size()) {
      if (text_[pos_] == '<') {
        if (!markup()) {
          return false;
        }
      } else if (!characters()) {
        return false;
      }
    }
    return rootSeen_ && stack_.empty();
  }

private:
  struct Element {
    std::string_view name;
    size_t children = 0;
    std::string text;            // leaf values: the text, references decoded
    std::set<std::string> keys;  // dictionaries: the keys seen (checking only)
    CFRef<CFTypeRef> object;     // building: the container, or the plist's value
    CFRef<CFStringRef> key;      // building: a dictionary's key awaiting its value
  };

  // Building stops here: the parser reads this list.
  bool declineBuilding() {
    needsParser_ = true;
    return false;
  }

  // A string of the decoded UTF-8 text, refused when ill-formed or when it
  // holds characters XML cannot carry.
  static CFRef<CFStringRef> textString(const std::string &text) {
    auto string = adopt(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
    if (string && !isXMLText(CFStringGetCharactersPtr(string.get()),
                             static_cast<size_t>(CFStringGetLength(string.get())))) {
      return {};
    }
    return string;
  }

  // The string of a key's text: a list of dictionaries repeats the same
  // few keys in every one, so each is made once and shared (strings are
  // immutable).
  CFRef<CFStringRef> keyString(const std::string &text) {
    for (const auto &[seen, string] : keys_) {
      if (seen == text) {
        return string;
      }
    }
    auto string = textString(text);
    if (string && keys_.size() < kMostSharedKeys) {
      keys_.emplace_back(text, string);
    }
    return string;
  }
  // The string of a value's text, shared with the value before it when
  // both read the same (a localized name that is the keyword itself).
  CFRef<CFStringRef> valueString(const std::string &text) {
    if (lastValue_ && text == lastValueText_) {
      return lastValue_;
    }
    auto string = textString(text);
    lastValueText_ = text;
    lastValue_ = string;
    return string;
  }

  // The object of the element being closed, handed to its parent.
  bool buildValue(Element &element) {
    const std::string_view name = element.name;
    if (name == "plist") {
      root_ = std::move(element.object);
      return static_cast<bool>(root_);
    }
    CFRef<CFTypeRef> value;
    Element &parent = stack_[stack_.size() - 2];
    if (name == "key") {
      auto key = keyString(element.text);
      if (!key ||
          CFDictionaryContainsKey(static_cast<CFDictionaryRef>(parent.object.get()), key.get())) {
        return false;
      }
      parent.key = std::move(key);
      return true;
    }
    if (name == "string") {
      auto string = valueString(element.text);
      if (!string) {
        return false;
      }
      value = CFRef<CFTypeRef>::adopt(string.release());
    } else if (name == "true" || name == "false") {
      value = CFRef<CFTypeRef>::retain(name == "true" ? kCFBooleanTrue : kCFBooleanFalse);
    } else {
      value = std::move(element.object);
    }
    if (!value) {
      return false;
    }
    if (parent.name == "plist") {
      parent.object = std::move(value);
    } else if (parent.name == "array") {
      CFArrayAppendValue(static_cast<CFMutableArrayRef>(const_cast<void *>(parent.object.get())),
                         value.get());
    } else {
      CFDictionarySetValue(
          static_cast<CFMutableDictionaryRef>(const_cast<void *>(parent.object.get())),
          parent.key.get(), value.get());
      parent.key.reset();
    }
    return true;
  }

  static bool isBuiltName(std::string_view name) {
    return name == "plist" || name == "dict" || name == "array" || name == "key" ||
           name == "string" || name == "true" || name == "false";
  }

  bool startsWith(std::string_view prefix) const {
    return text_.substr(pos_, prefix.size()) == prefix;
  }

  bool skipPast(std::string_view terminator) {
    const size_t end = text_.find(terminator, pos_);
    if (end == std::string_view::npos) {
      return false;
    }
    pos_ = end + terminator.size();
    return true;
  }

  bool characters() {
    const size_t end = std::min(text_.find('<', pos_), text_.size());
    const std::string_view run = text_.substr(pos_, end - pos_);
    pos_ = end;
    std::string decoded;
    for (size_t i = 0; i < run.size(); ++i) {
      if (run[i] != '&') {
        decoded.push_back(run[i]);
        continue;
      }
      const size_t used = decodeEntity(run.substr(i + 1), decoded);
      if (used == 0) {
        return false;
      }
      i += used;
    }
    return addText(decoded);
  }

  // Text is allowed only inside a leaf value; containers and the document
  // itself hold nothing but white space between their elements.
  bool addText(std::string_view run) {
    if (trim(run).empty()) {
      if (!stack_.empty()) {
        stack_.back().text.append(run);
      }
      return true;
    }
    if (stack_.empty() || isContainer(stack_.back().name)) {
      return false;
    }
    stack_.back().text.append(run);
    return true;
  }

  static bool isContainer(std::string_view name) {
    return name == "plist" || name == "dict" || name == "array";
  }

  bool markup() {
    if (startsWith("<?")) {
      if (build_ && !stack_.empty()) {
        return declineBuilding();
      }
      return skipPast("?>");
    }
    if (startsWith("<!--")) {
      if (build_ && !stack_.empty() && !isContainer(stack_.back().name)) {
        return declineBuilding();
      }
      pos_ += 4;
      return skipPast("-->");
    }
    if (startsWith("<![CDATA[")) {
      if (build_) {
        return declineBuilding();
      }
      pos_ += 9;
      const size_t end = text_.find("]]>", pos_);
      if (end == std::string_view::npos) {
        return false;
      }
      const std::string_view run = text_.substr(pos_, end - pos_);
      pos_ = end + 3;
      if (stack_.empty() || isContainer(stack_.back().name)) {
        return trim(run).empty() && !stack_.empty();
      }
      stack_.back().text.append(run);
      return true;
    }
    if (startsWith("<!DOCTYPE")) {
      // Only the plain form: an internal subset could declare entities.
      const size_t end = text_.find('>', pos_);
      if (end == std::string_view::npos || rootSeen_ || !stack_.empty()) {
        return false;
      }
      if (text_.substr(pos_, end - pos_).find('[') != std::string_view::npos) {
        return false;
      }
      pos_ = end + 1;
      return true;
    }
    if (startsWith("<!")) {
      return false;
    }
    if (startsWith("</")) {
      return closeTag();
    }
    return openTag();
  }

  bool closeTag() {
    pos_ += 2;
    const size_t start = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) {
      ++pos_;
    }
    const std::string_view name = text_.substr(start, pos_ - start);
    while (pos_ < text_.size() && isSpace(text_[pos_])) {
      ++pos_;
    }
    if (pos_ >= text_.size() || text_[pos_] != '>' || stack_.empty() ||
        stack_.back().name != name) {
      return false;
    }
    ++pos_;
    return closeElement();
  }

  // The elements a property list is made of; a key only in a dictionary.
  static bool isValueName(std::string_view name, std::string_view parent) {
    if (name == "key") {
      return parent == "dict";
    }
    return name == "dict" || name == "array" || name == "string" || name == "integer" ||
           name == "real" || name == "date" || name == "data" || name == "true" || name == "false";
  }

  bool closeElement() {
    const Element &element = stack_.back();
    if (element.name == "dict" && element.children % 2 != 0) {
      return false;  // a key without its value
    }
    if ((element.name == "true" || element.name == "false") && !trim(element.text).empty()) {
      return false;
    }
    if (element.name == "data" && !isBase64(element.text)) {
      return false;
    }
    if (element.name == "date" && !isDate(element.text)) {
      return false;
    }
    if (element.name == "integer" && !isWholeInteger(element.text)) {
      return false;
    }
    if (element.name == "real" && !isWholeReal(element.text)) {
      return false;
    }
    if (element.name == "plist" && element.children != 1) {
      return false;
    }
    if (build_) {
      if (!buildValue(stack_.back())) {
        return false;
      }
      if (isContainer(element.name) && element.name != "plist") {
        --containers_;
      }
      stack_.pop_back();
      return true;
    }
    // The parser keeps one of two equal keys silently: refuse them here.
    if (element.name == "key" && stack_.size() >= 2 &&
        !stack_[stack_.size() - 2].keys.insert(element.text).second) {
      return false;
    }
    stack_.pop_back();
    return true;
  }

  bool openTag() {
    ++pos_;
    const size_t start = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) {
      ++pos_;
    }
    const std::string_view name = text_.substr(start, pos_ - start);
    if (name.empty()) {
      return false;
    }
    // Attributes: name="value" or name='value', a quoted '>' included.
    bool selfClosing = false;
    while (true) {
      if (pos_ >= text_.size()) {
        return false;
      }
      const char c = text_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
        pos_ += 2;
        selfClosing = true;
        break;
      }
      if (c == '"' || c == '\'') {
        if (build_ && name != "plist") {
          return declineBuilding();
        }
        const size_t end = text_.find(c, pos_ + 1);
        if (end == std::string_view::npos) {
          return false;
        }
        if (text_.substr(pos_ + 1, end - pos_ - 1).find('<') != std::string_view::npos) {
          return false;
        }
        pos_ = end + 1;
        continue;
      }
      if (c == '<') {
        return false;
      }
      ++pos_;
    }
    if (stack_.empty()) {
      // The document holds exactly one element, <plist>.
      if (rootSeen_ || name != "plist") {
        return false;
      }
      rootSeen_ = true;
    } else {
      Element &parent = stack_.back();
      if (!isContainer(parent.name) || !isValueName(name, parent.name)) {
        return false;
      }
      // A dictionary holds keys and values in turn, a key first.
      if (parent.name == "dict" && (parent.children % 2 == 0) != (name == "key")) {
        return false;
      }
      ++parent.children;
    }
    if (build_ && !isBuiltName(name)) {
      return declineBuilding();
    }
    stack_.push_back(Element{name, 0, {}, {}, {}, {}});
    if (stack_.size() > maxElements_) {
      return false;
    }
    if (build_ && name == "array") {
      if (++containers_ > maxContainers_) {
        return false;
      }
      stack_.back().object = CFRef<CFTypeRef>::adopt(
          CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    } else if (build_ && name == "dict") {
      if (++containers_ > maxContainers_) {
        return false;
      }
      stack_.back().object = CFRef<CFTypeRef>::adopt(
          CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks));
    }
    if (selfClosing) {
      return closeElement();
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t maxElements_;
  size_t maxContainers_;
  size_t containers_ = 0;  // building: containers opened (nesting bounded below)
  bool build_;
  bool needsParser_ = false;
  bool rootSeen_ = false;
  std::vector<Element> stack_;
  CFRef<CFTypeRef> root_;
  static constexpr size_t kMostSharedKeys = 32;
  std::vector<std::pair<std::string, CFRef<CFStringRef>>> keys_;  // building: keys made so far
  std::string lastValueText_;
  CFRef<CFStringRef> lastValue_;
};

uint64_t readBigEndian(const uint8_t *bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

}  // namespace

bool isBinary(const uint8_t *bytes, size_t length) {
  return length >= kBinaryMagic.size() &&
         std::memcmp(bytes, kBinaryMagic.data(), kBinaryMagic.size()) == 0;
}

bool checkXML(const uint8_t *bytes, size_t length, size_t maxDepth) {
  std::string_view text(reinterpret_cast<const char *>(bytes), length);
  // A UTF-8 byte-order mark may precede the declaration.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }
  return XMLScanner(text, maxDepth).run();
}

XMLRead readXML(const uint8_t *bytes, size_t length, size_t maxDepth, CFTypeRef *out) {
  *out = nullptr;
  const std::string_view text(reinterpret_cast<const char *>(bytes), length);
  // The parser decides what a byte-order mark means.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return XMLRead::NeedsParser;
  }
  XMLScanner scanner(text, maxDepth, true);
  if (scanner.run()) {
    *out = scanner.releaseRoot();
    return *out != nullptr ? XMLRead::Read : XMLRead::Refused;
  }
  return scanner.needsParser() ? XMLRead::NeedsParser : XMLRead::Refused;
}

bool checkBinary(const uint8_t *bytes, size_t length, size_t maxDepth, size_t maxObjects) {
  constexpr size_t kTrailerSize = 32;
  if (!isBinary(bytes, length) || length < kBinaryMagic.size() + 1 + kTrailerSize) {
    return false;
  }
  const uint8_t *trailer = bytes + length - kTrailerSize;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t objectCount = readBigEndian(trailer + 8, 8);
  const uint64_t topObject = readBigEndian(trailer + 16, 8);
  const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
  const size_t objectsEnd = length - kTrailerSize;
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objectCount == 0 ||
      topObject >= objectCount || tableOffset < kBinaryMagic.size() || tableOffset > objectsEnd ||
      objectCount > (objectsEnd - tableOffset) / offsetSize) {
    return false;
  }

  // Where each object's references lie, and how many there are (0 for a
  // leaf); filled when the object is first reached.
  struct Node {
    uint8_t state = 0;  // 0 not reached, 1 on the path being walked, 2 done
    uint32_t height = 0;
    uint64_t refs = 0;
    size_t refsAt = 0;
    uint64_t size = 0;
    uint8_t key = 0;  // as a dictionary key: 0 not checked, 1 fit, 2 unfit
  };
  std::vector<Node> nodes(objectCount);

  // A string object of count units at `at`: whole, and for UTF-16
  // well-formed (the parser's conversion of a broken one leaves a node that
  // is neither string nor key). hasNul tells whether it holds a NUL.
  auto checkString = [&](unsigned kind, uint64_t count, size_t at, bool &hasNul) -> bool {
    const uint64_t unitSize = kind == 0x6 ? 2 : 1;
    if (count > (tableOffset - at) / unitSize) {
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const auto unit = static_cast<uint16_t>(readBigEndian(bytes + at + unitSize * i, unitSize));
      hasNul = hasNul || unit == 0;
      if (kind != 0x6) {
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (i + 1 >= count) {
          return false;
        }
        const auto next = static_cast<uint16_t>(readBigEndian(bytes + at + 2 * (i + 1), 2));
        if (next < 0xDC00 || next > 0xDFFF) {
          return false;
        }
        ++i;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return false;
      }
    }
    return true;
  };
  // The unit count and where the units start of the object at offset.
  auto countOf = [&](size_t offset, uint64_t &count, size_t &at) -> bool {
    count = bytes[offset] & 0x0F;
    at = offset + 1;
    if (count == 0x0F) {
      if (at >= tableOffset || (bytes[at] >> 4) != 0x1) {
        return false;
      }
      const size_t intSize = size_t{1} << (bytes[at] & 0x0F);
      if (intSize > 8 || at + 1 + intSize > tableOffset) {
        return false;
      }
      count = readBigEndian(bytes + at + 1, intSize);
      at += 1 + intSize;
    }
    return true;
  };

  auto examine = [&](uint64_t index) -> bool {
    const uint64_t offset = readBigEndian(bytes + tableOffset + index * offsetSize, offsetSize);
    if (offset < kBinaryMagic.size() || offset >= tableOffset) {
      return false;
    }
    const uint8_t marker = bytes[offset];
    const unsigned kind = marker >> 4;
    const bool container = kind == 0xA || kind == 0xC || kind == 0xD;
    const bool string = kind == 0x5 || kind == 0x6;
    if (!container && !string) {
      return true;
    }
    uint64_t count = 0;
    size_t at = 0;
    if (!countOf(offset, count, at)) {
      return false;
    }
    if (string) {
      bool hasNul = false;
      return checkString(kind, count, at, hasNul);
    }
    const uint64_t refs = kind == 0xD ? count * 2 : count;
    if (count > tableOffset || refs > (tableOffset - at) / refSize) {
      return false;
    }
    nodes[index].refs = refs;
    nodes[index].refsAt = at;
    // The parser asserts (ends the process) on a dictionary key that is no
    // string or holds a NUL: every key must be a string object without one.
    for (uint64_t i = 0; kind == 0xD && i < count; ++i) {
      const uint64_t key = readBigEndian(bytes + at + i * refSize, refSize);
      if (key >= objectCount) {
        return false;
      }
      const uint64_t keyOffset = readBigEndian(bytes + tableOffset + key * offsetSize, offsetSize);
      if (keyOffset < kBinaryMagic.size() || keyOffset >= tableOffset) {
        return false;
      }
      // Checked once per object, however many dictionaries share it.
      if (nodes[key].key == 0) {
        const unsigned keyKind = bytes[keyOffset] >> 4;
        uint64_t keyCount = 0;
        size_t keyAt = 0;
        bool hasNul = false;
        const bool fit = (keyKind == 0x5 || keyKind == 0x6) &&
                         countOf(keyOffset, keyCount, keyAt) &&
                         checkString(keyKind, keyCount, keyAt, hasNul) && !hasNul;
        nodes[key].key = fit ? 1 : 2;
      }
      if (nodes[key].key != 1) {
        return false;
      }
    }
    return true;
  };
  auto refAt = [&](const Node &node, uint64_t i) {
    return readBigEndian(bytes + node.refsAt + i * refSize, refSize);
  };

  // Depth-first walk with an explicit stack, each object examined once:
  // the height and expanded size of a shared object are kept, so a list
  // that refers to one object many times is measured without walking it
  // again, and a reference back to an object on the path is a cycle.
  struct Frame {
    uint64_t index;
    uint64_t next;
  };
  std::vector<Frame> path;
  if (!examine(topObject)) {
    return false;
  }
  nodes[topObject].state = 1;
  path.push_back({topObject, 0});
  while (!path.empty()) {
    Frame &frame = path.back();
    Node &node = nodes[frame.index];
    if (frame.next < node.refs) {
      const uint64_t child = refAt(node, frame.next++);
      if (child >= objectCount) {
        return false;
      }
      Node &childNode = nodes[child];
      if (childNode.state == 1) {
        return false;
      }
      if (childNode.state == 0) {
        if (!examine(child)) {
          return false;
        }
        childNode.state = 1;
        path.push_back({child, 0});
        if (path.size() > maxDepth + 1) {
          return false;
        }
      }
      continue;
    }
    // All children are done: measure this object.
    uint64_t size = 1;
    uint32_t height = 0;
    for (uint64_t i = 0; i < node.refs; ++i) {
      const Node &childNode = nodes[refAt(node, i)];
      size += childNode.size;
      height = std::max(height, childNode.height);
      if (size > maxObjects) {
        return false;
      }
    }
    const unsigned kind =
        bytes[readBigEndian(bytes + tableOffset + frame.index * offsetSize, offsetSize)] >> 4;
    const bool container = kind == 0xA || kind == 0xC || kind == 0xD;
    node.height = container ? height + 1 : 0;
    node.size = size;
    node.state = 2;
    if (node.height > maxDepth) {
      return false;
    }
    path.pop_back();
  }
  return true;
}

}  // namespace qz::plist
