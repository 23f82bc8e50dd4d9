/*
 * Converts property-list objects to JSON values, descending into arrays and dictionaries, and
 * writes JSON values to stdout. The converter picks a branch by the object's runtime type and
 * builds a tree that holds its own copies of text and numbers. The printer works on any such tree,
 * whether converted here or built directly by a command.
 */
#include "Output.h"

#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

#include <cstdio>

namespace qzk {

nlohmann::json toJSON(CFTypeRef object) {
  if (object == nullptr) {
    return nullptr;
  }
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    return qz::toUTF8(static_cast<CFStringRef>(object));
  }
  // The comparison yields a C++ bool, so the output reads true or false; the raw Boolean is an
  // integer type and would print as 1 or 0.
  if (type == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(object)) != 0;
  }
  if (type == CFNumberGetTypeID()) {
    const auto number = static_cast<CFNumberRef>(object);
    // Fractions are separated first, because an integer read of 2.5 would lose the .5.
    if (CFNumberIsFloatType(number)) {
      double value = 0;
      CFNumberGetValue(number, kCFNumberDoubleType, &value);
      return value;
    }
    // A signed read has no room for values from 2^63 up, so these numbers keep their own unsigned
    // path.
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
    CFDictionaryGetKeysAndValues(cfDictionary, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
      // JSON object names must be strings, so an entry with another kind of key is left out
      // together with its value.
      if (CFGetTypeID(keys[i]) == CFStringGetTypeID()) {
        dictionary[qz::toUTF8(static_cast<CFStringRef>(keys[i]))] = toJSON(values[i]);
      }
    }
    return dictionary;
  }
  // A type without a branch above becomes a string holding its description.
  const auto description = qz::adopt(CFCopyDescription(object));
  return qz::toUTF8(description.get());
}

void printJSON(const nlohmann::json &value, bool oneLine) {
  // An indent of -1 puts everything on one line. The default error handler would throw on
  // malformed UTF-8.
  const std::string text =
      value.dump(oneLine ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace qzk
