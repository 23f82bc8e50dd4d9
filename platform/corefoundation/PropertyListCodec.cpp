// The one file that calls libplist. Its 2.2 interface is used as it stands:
// parse results are checked beforehand (PropertyListCheck.cpp), every string
// is validated on the way in, and only trees that XML can carry, of bounded
// depth, are handed to its writer. Lists of the plain kinds (dictionaries,
// arrays, strings, booleans) are written without it, in the same layout.
#include "PropertyList.h"
#include "PropertyListCheck_p.h"
#include "PropertyListCodec_p.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFDate.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <string_view>
#include <vector>

namespace qz::plist {

namespace {

// Lets a unique_ptr own a whole libplist tree. plist_t is itself a void pointer, so the deleter
// casts back to it, and freeing the root frees the nodes below it. A node handed to an array or
// dictionary must therefore be released from its PlistPtr first, or it would be freed twice.
struct PlistFree {
  void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// For memory that libplist hands out and expects the caller to free with free: the dictionary
// iterator and the key copies made while walking it. Nodes go through PlistFree instead.
struct MallocFree {
  void operator()(void *p) const { std::free(p); }
};

using AnyRef = CFRef<CFTypeRef>;

// Judges one value taken by itself. It lets surrogates through, so callers that walk UTF-16 must
// deal with the range D800 to DFFF before they ask; both isXMLText and PlainWriter::text do.
bool isXMLCodePoint(uint32_t c) {
  if (c < 0x20) {
    return c == 0x09 || c == 0x0A || c == 0x0D;
  }
  return c != 0xFFFE && c != 0xFFFF;
}

// A string from UTF-8 bytes, refused when ill-formed, and for XML input
// when it holds characters XML cannot carry.
CFRef<CFStringRef> makeString(const char *bytes, size_t length, bool fromXML) {
  // Checked before the cast below, where a larger length would turn into a negative CFIndex.
  if (length > static_cast<size_t>(std::numeric_limits<CFIndex>::max())) {
    return {};
  }
  auto string =
      adopt(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(bytes),
                                    static_cast<CFIndex>(length), kCFStringEncodingUTF8, false));
  // Strings of binary lists skip this test and may hold control characters. Such a string can be
  // read, but both XML writers refuse it later.
  if (string && fromXML) {
    const CFIndex units = CFStringGetLength(string.get());
    if (!isXMLText(CFStringGetCharactersPtr(string.get()), static_cast<size_t>(units))) {
      return {};
    }
  }
  return string;
}

// libplist keeps an integer as 64 bits with the sign on the side, and its
// 2.2 interface reads only the bits: its XML writer still knows the sign,
// so a value with the top bit set is told apart by the text it writes.
bool integerIsNegative(plist_t node) {
  char *xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  if (xml == nullptr) {
    return false;
  }
  const std::string_view text(xml, length);
  const size_t open = text.find("<integer>");
  // The opening tag is nine characters long, so the character at open + 9 is the first of the
  // number. For all 64 bits set, the text is either -1, which gives true, or 18446744073709551615,
  // which gives false.
  const bool negative = open != std::string_view::npos && text.substr(open + 9, 1) == "-";
  plist_to_xml_free(xml);
  return negative;
}

// Turns a libplist tree into CF objects by recursion: convert picks by node type, and array and
// dictionary call back into it for their items. An empty AnyRef means failure and travels up
// unchanged, so one bad item refuses the whole list and no partial result gets out.
class Reader {
public:
  explicit Reader(bool fromXML) : fromXML_(fromXML) {}

  AnyRef convert(plist_t node, size_t depth) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      // The two booleans are shared constants, so a reference is taken with retain. The other
      // cases adopt, since a Create call already gives them a reference of their own.
      return AnyRef::retain(value != 0 ? kCFBooleanTrue : kCFBooleanFalse);
    }
    case PLIST_UINT: {
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      // Values up to INT64_MAX need no sign check and skip the cost of writing XML. Above that the
      // same bits can mean two numbers: 0xFFFFFFFFFFFFFFFF becomes an unsigned
      // 18446744073709551615 or, when integerIsNegative says so, falls through to the signed cast
      // and becomes -1.
      if (bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
          !integerIsNegative(node)) {
        return AnyRef::adopt(CFNumberCreate(kCFAllocatorDefault, kQZNumberUInt64Type, &bits));
      }
      const auto value = static_cast<int64_t>(bits);
      return AnyRef::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return AnyRef::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value));
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      // The pointer is into the node, which keeps ownership, so it is not freed here and must not
      // be used once the tree is gone.
      const char *bytes = plist_get_string_ptr(node, &length);
      if (bytes == nullptr) {
        return {};
      }
      return AnyRef::adopt(makeString(bytes, length, fromXML_).release());
    }
    case PLIST_DATE: {
      int32_t seconds = 0;
      int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // Both parts are joined into one double: 10 seconds and 500000 microseconds give 10.5.
      return AnyRef::adopt(CFDateCreate(kCFAllocatorDefault, seconds + microseconds / 1e6));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char *bytes = plist_get_data_ptr(node, &length);
      // A null pointer is accepted together with length zero, which is an empty data value; null
      // with any other length is a failure.
      if (length > static_cast<uint64_t>(std::numeric_limits<CFIndex>::max()) ||
          (bytes == nullptr && length != 0)) {
        return {};
      }
      return AnyRef::adopt(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(bytes),
                                        static_cast<CFIndex>(length)));
    }
    case PLIST_ARRAY:
      // The depth passed on is already that of the items, so array and dictionary hand it to
      // convert as it is. Containers may stand at depths 0 to QZPropertyListMaxDepth - 1, while a
      // plain value may still stand at the maximum itself.
      return depth < QZPropertyListMaxDepth ? array(node, depth + 1) : AnyRef();
    case PLIST_DICT:
      return depth < QZPropertyListMaxDepth ? dictionary(node, depth + 1) : AnyRef();
    default:
      // Keys stand only inside dictionaries; UIDs have no object here.
      return {};
    }
  }

private:
  AnyRef array(plist_t node, size_t depth) {
    auto result = adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    const uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
      plist_t item = plist_array_get_item(node, i);
      AnyRef value = item != nullptr ? convert(item, depth) : AnyRef();
      if (!value) {
        return {};
      }
      CFArrayAppendValue(result.get(), value.get());
    }
    return AnyRef::adopt(result.release());
  }

  AnyRef dictionary(plist_t node, size_t depth) {
    auto result = adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    // Owned before the null test, so each return below frees the iterator; a unique_ptr holding
    // null does nothing.
    const std::unique_ptr<void, MallocFree> iterOwner(iter);
    if (iter == nullptr) {
      return {};
    }
    const uint32_t count = plist_dict_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
      char *rawKey = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iter, &rawKey, &item);
      // The key is a fresh copy on every step and is freed at the end of each pass. The item still
      // belongs to the tree and must not be freed.
      const std::unique_ptr<char, MallocFree> keyOwner(rawKey);
      if (rawKey == nullptr || item == nullptr) {
        return {};
      }
      auto key = makeString(rawKey, std::char_traits<char>::length(rawKey), fromXML_);
      // Setting a key that is already there would replace its value silently, so a duplicate
      // refuses the list. The test comes before the value is converted, which spares that work.
      if (!key || CFDictionaryContainsKey(result.get(), key.get())) {
        return {};
      }
      AnyRef value = convert(item, depth);
      if (!value) {
        return {};
      }
      CFDictionarySetValue(result.get(), key.get(), value.get());
    }
    return AnyRef::adopt(result.release());
  }

  bool fromXML_;
};

// Integers above INT64_MAX: plist_new_uint marks every value signed, so
// such a node comes from the parser, which marks it unsigned.
plist_t newUnsigned64(uint64_t value) {
  const std::string xml = "<plist><integer>" + std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return node;
}

// The character check comes first and matters to the callers: it refuses U+0000, so the C strings
// they pass to libplist cannot end early at an embedded zero.
bool utf8OfXMLText(CFStringRef string, std::string &out) {
  const CFIndex length = CFStringGetLength(string);
  if (!isXMLText(CFStringGetCharactersPtr(string), static_cast<size_t>(length))) {
    return false;
  }
  bool ok = false;
  out = toUTF8(string, &ok);
  return ok;
}

// The reverse of Reader: makes a libplist tree from CF objects, or null when any part cannot be
// written. Nodes built so far are freed by their PlistPtr on each early return. The depth limit
// also ends the recursion for a container that holds itself.
PlistPtr build(CFTypeRef object, size_t depth) {
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    std::string text;
    if (!utf8OfXMLText(static_cast<CFStringRef>(object), text)) {
      return nullptr;
    }
    return PlistPtr(plist_new_string(text.c_str()));
  }
  if (type == CFBooleanGetTypeID()) {
    return PlistPtr(plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(object))));
  }
  if (type == CFNumberGetTypeID()) {
    const auto number = static_cast<CFNumberRef>(object);
    if (CFNumberIsFloatType(number)) {
      double value = 0;
      CFNumberGetValue(number, kCFNumberFloat64Type, &value);
      return PlistPtr(plist_new_real(value));
    }
    if (QZNumberIsUnsigned64(number)) {
      uint64_t value = 0;
      CFNumberGetValue(number, kQZNumberUInt64Type, &value);
      return PlistPtr(newUnsigned64(value));
    }
    int64_t value = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &value);
    // The cast keeps the bits, so -1 is passed as 0xFFFFFFFFFFFFFFFF and, since the node is marked
    // signed, is still written as -1.
    return PlistPtr(plist_new_uint(static_cast<uint64_t>(value)));
  }
  if (type == CFDataGetTypeID()) {
    const auto data = static_cast<CFDataRef>(object);
    return PlistPtr(plist_new_data(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                                   static_cast<uint64_t>(CFDataGetLength(data))));
  }
  if (type == CFDateGetTypeID()) {
    // The format keeps whole seconds in 32 bits.
    const double seconds = std::floor(CFDateGetAbsoluteTime(static_cast<CFDateRef>(object)));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The test must precede the cast, which is undefined for values out of range. The
    // floor above rounds down for times before the epoch as well: -0.5 becomes -1, not 0.
    if (!(seconds >= std::numeric_limits<int32_t>::min() &&
          seconds <= std::numeric_limits<int32_t>::max())) {
      return nullptr;
    }
    return PlistPtr(plist_new_date(static_cast<int32_t>(seconds), 0));
  }
  if (type == CFArrayGetTypeID()) {
    if (depth >= QZPropertyListMaxDepth) {
      return nullptr;
    }
    const auto array = static_cast<CFArrayRef>(object);
    PlistPtr node(plist_new_array());
    const CFIndex count = CFArrayGetCount(array);
    for (CFIndex i = 0; i < count; ++i) {
      const void *element = CFArrayGetValueAtIndex(array, i);
      PlistPtr item = element != nullptr ? build(element, depth + 1) : nullptr;
      if (!item) {
        return nullptr;
      }
      // The array takes over the item here, hence release; from now on it is freed together with
      // node.
      plist_array_append_item(node.get(), item.release());
    }
    return node;
  }
  if (type == CFDictionaryGetTypeID()) {
    if (depth >= QZPropertyListMaxDepth) {
      return nullptr;
    }
    const auto dictionary = static_cast<CFDictionaryRef>(object);
    const CFIndex count = CFDictionaryGetCount(dictionary);
    // Two parallel arrays: keys[i] belongs to values[i]. The pointers are borrowed from the
    // dictionary, which must not change while they are in use.
    std::vector<const void *> keys(static_cast<size_t>(count));
    std::vector<const void *> values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    PlistPtr node(plist_new_dict());
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string key;
      // The order of these tests counts: the null test guards CFGetTypeID, and the type test
      // guards the cast to a string.
      if (keys[i] == nullptr || CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
          !utf8OfXMLText(static_cast<CFStringRef>(keys[i]), key) || values[i] == nullptr) {
        return nullptr;
      }
      PlistPtr item = build(values[i], depth + 1);
      if (!item) {
        return nullptr;
      }
      plist_dict_set_item(node.get(), key.c_str(), item.release());
    }
    return node;
  }
  return nullptr;
}

constexpr std::string_view kXMLHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                      "<plist version=\"1.0\">\n";
constexpr std::string_view kXMLTail = "</plist>\n";

// The XML text of a list made only of dictionaries, arrays, strings and
// booleans, written straight into one buffer as libplist's writer lays it
// out: a tab a level, empty containers self-closed, keys in the order the
// dictionary gives them, &, < and > as entities, and carriage returns as
// character references. Anything else (another kind of value, a string XML
// cannot carry, a key that is no string, nesting too deep) stops it; the
// general writer then decides.
class PlainWriter {
public:
  explicit PlainWriter(std::string &out) : out_(out) {}

  // Appends the object as whole lines, its own indentation and final line feed included, so
  // callers add nothing around it. On false the buffer keeps what was written up to that point,
  // and the caller must discard it.
  bool value(CFTypeRef object, size_t depth) {
    const CFTypeID type = CFGetTypeID(object);
    if (type == CFStringGetTypeID()) {
      indent(depth);
      return element("string", static_cast<CFStringRef>(object));
    }
    if (type == CFBooleanGetTypeID()) {
      indent(depth);
      out_.append(CFBooleanGetValue(static_cast<CFBooleanRef>(object)) ? "<true/>\n"
                                                                       : "<false/>\n");
      return true;
    }
    if (type == CFArrayGetTypeID()) {
      return depth < QZPropertyListMaxDepth && array(static_cast<CFArrayRef>(object), depth);
    }
    if (type == CFDictionaryGetTypeID()) {
      return depth < QZPropertyListMaxDepth &&
             dictionary(static_cast<CFDictionaryRef>(object), depth);
    }
    return false;
  }

private:
  void indent(size_t depth) { out_.append(depth, '\t'); }

  // Unlike in Reader, depth here is the container's own level: its tags are indented by depth and
  // its items by depth + 1.
  bool array(CFArrayRef array, size_t depth) {
    const CFIndex count = CFArrayGetCount(array);
    indent(depth);
    if (count == 0) {
      out_.append("<array/>\n");
      return true;
    }
    out_.append("<array>\n");
    for (CFIndex i = 0; i < count; ++i) {
      const void *item = CFArrayGetValueAtIndex(array, i);
      if (item == nullptr || !value(item, depth + 1)) {
        return false;
      }
    }
    indent(depth);
    out_.append("</array>\n");
    return true;
  }

  bool dictionary(CFDictionaryRef dictionary, size_t depth) {
    const auto count = static_cast<size_t>(CFDictionaryGetCount(dictionary));
    indent(depth);
    if (count == 0) {
      out_.append("<dict/>\n");
      return true;
    }
    out_.append("<dict>\n");
    // The keys and values of every open dictionary share one scratch
    // buffer: this one's lie past the outer ones' and go when it closes.
    const size_t base = pairs_.size();
    // Keys fill the first half of the new part, values the second. With two pairs in the outermost
    // dictionary, keys lie at 0 and 1 and values at 2 and 3; a dictionary inside it with one pair
    // uses 4 and 5, then shrinks the buffer back to 4.
    pairs_.resize(base + 2 * count);
    CFDictionaryGetKeysAndValues(dictionary, pairs_.data() + base, pairs_.data() + base + count);
    for (size_t i = 0; i < count; ++i) {
      // Key and item are copied out by index on each pass. A nested dictionary may grow the buffer
      // and move it, so a pointer into pairs_ kept across the call to value would dangle.
      const void *key = pairs_[base + i];
      const void *item = pairs_[base + count + i];
      if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID() || item == nullptr) {
        return false;
      }
      indent(depth + 1);
      if (!element("key", static_cast<CFStringRef>(key)) || !value(item, depth + 1)) {
        return false;
      }
    }
    // Skipped on the failing returns above, which is fine as long as a PlainWriter that returned
    // false is not used again.
    pairs_.resize(base);
    indent(depth);
    out_.append("</dict>\n");
    return true;
  }

  // <name>text</name> and a line end; false when the string holds what XML
  // cannot carry.
  bool element(std::string_view name, CFStringRef string) {
    out_.push_back('<');
    out_.append(name);
    out_.push_back('>');
    if (!text(string)) {
      return false;
    }
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
    return true;
  }

  // The UTF-16 units as escaped UTF-8, checked as they go (isXMLText).
  bool text(CFStringRef string) {
    const uint16_t *units = CFStringGetCharactersPtr(string);
    const auto length = static_cast<size_t>(CFStringGetLength(string));
    for (size_t i = 0; i < length; ++i) {
      const uint32_t unit = units[i];
      if (unit < 0x80) {
        switch (unit) {
        case '&':
          out_.append("&amp;");
          break;
        case '<':
          out_.append("&lt;");
          break;
        case '>':
          out_.append("&gt;");
          break;
        // Has to be caught before the default case, which would accept a carriage return and write
        // it raw; XML readers would then turn it into a line feed.
        case '\r':
          out_.append("&#13;");
          break;
        default:
          // Below 0x80 this refuses the control characters other than tab and line feed, zero
          // included.
          if (!isXMLCodePoint(unit)) {
            return false;
          }
          out_.push_back(static_cast<char>(unit));
        }
      } else if (unit < 0x800) {
        // Two bytes, of five and six bits: U+00E9 gives C3 A9.
        out_.push_back(static_cast<char>(0xC0 | (unit >> 6)));
        out_.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate must be followed by a low one; at the end of the string, or before any
        // other unit, it stands alone and has no UTF-8 form.
        if (i + 1 >= length || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
          return false;
        }
        // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600, written as F0 9F 98 80. The increment steps over the low surrogate, so the loop
        // does not meet it again.
        const uint32_t c = 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00u);
        out_.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if ((unit >= 0xDC00 && unit <= 0xDFFF) || !isXMLCodePoint(unit)) {
        return false;
      } else {
        // Three bytes, of four, six and six bits: U+20AC gives E2 82 AC.
        out_.push_back(static_cast<char>(0xE0 | (unit >> 12)));
        out_.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out_.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
      }
    }
    return true;
  }

  std::string &out_;
  std::vector<const void *> pairs_;
};

}  // namespace

// Same acceptance rule as PlainWriter::text, without producing output; the two must change
// together, or the plain and the general writer would disagree on which strings can be written. An
// empty string passes, and units is then not read.
bool isXMLText(const uint16_t *units, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= length || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return false;
      }
      ++i;
      continue;
    }
    if ((unit >= 0xDC00 && unit <= 0xDFFF) || !isXMLCodePoint(unit)) {
      return false;
    }
  }
  return true;
}

CFTypeRef parse(const uint8_t *bytes, size_t length) {
  // libplist takes lengths as 32 bits, so anything longer is refused before a cast could cut it
  // short.
  if (bytes == nullptr || length == 0 || length > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  const bool binary = isBinary(bytes, length);
  if (!binary) {
    CFTypeRef read = nullptr;
    // The quick path for XML. Refused is final and does not fall back to libplist; NeedsParser
    // alone leads on to the general path. On Read the caller of parse becomes the owner of the
    // object.
    switch (readXML(bytes, length, QZPropertyListMaxDepth, &read)) {
    case XMLRead::Read:
      return read;
    case XMLRead::Refused:
      return nullptr;
    case XMLRead::NeedsParser:
      break;
    }
  }
  return parseWithLibplist(bytes, length);
}

// Repeats the guards of parse and looks for the binary magic itself, so it can be called directly.
// Its own check also covers XML that readXML left undecided.
CFTypeRef parseWithLibplist(const uint8_t *bytes, size_t length) {
  if (bytes == nullptr || length == 0 || length > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  const bool binary = isBinary(bytes, length);
  // Either arm is true when the check fails. This must stay ahead of the libplist calls, since the
  // recursion of the parser is bounded by nothing but these checks.
  if (binary ? !checkBinary(bytes, length, QZPropertyListMaxDepth, QZPropertyListMaxObjects)
             : !checkXML(bytes, length, QZPropertyListMaxDepth)) {
    return nullptr;
  }
  // libplist leaves the out value alone when it fails: start from null.
  plist_t root = nullptr;
  if (binary) {
    plist_from_bin(reinterpret_cast<const char *>(bytes), static_cast<uint32_t>(length), &root);
  } else {
    plist_from_xml(reinterpret_cast<const char *>(bytes), static_cast<uint32_t>(length), &root);
  }
  const PlistPtr owner(root);
  if (root == nullptr) {
    return nullptr;
  }
  // The result is converted and released to the caller before owner frees the tree, so the nodes
  // stay valid throughout the conversion.
  return Reader(!binary).convert(root, 0).release();
}

// Tries PlainWriter first and falls back to the libplist writer. The contents of out count only
// when the result is true: after a failure of both, the head and part of a body may be left in it.
bool writeXML(CFTypeRef plist, std::string &out) {
  if (plist == nullptr) {
    return false;
  }
  out.clear();
  out.append(kXMLHead);
  if (PlainWriter(out).value(plist, 0)) {
    out.append(kXMLTail);
    return true;
  }
  return writeXMLWithLibplist(plist, out);
}

bool writeXMLWithLibplist(CFTypeRef plist, std::string &out) {
  if (plist == nullptr) {
    return false;
  }
  // The tree is complete before out is touched, so a value that cannot be built leaves the
  // caller's string as it was.
  const PlistPtr root = build(plist, 0);
  if (!root) {
    return false;
  }
  char *xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) {
    return false;
  }
  // XML readers turn a carriage return in text into a line feed; the writer
  // puts it raw into strings (its own line ends are line feeds), so write it
  // as a character reference to keep it.
  out.clear();
  out.reserve(length);
  // The text a, carriage return, b comes out as a&#13;b. Each replacement adds four bytes, so the
  // reserved size is a starting point and the string may still grow.
  for (uint32_t i = 0; i < length; ++i) {
    if (xml[i] == '\r') {
      out += "&#13;";
    } else {
      out.push_back(xml[i]);
    }
  }
  plist_to_xml_free(xml);
  return true;
}

}  // namespace qz::plist
