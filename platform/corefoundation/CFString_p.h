// The string object and the UTF-8 conversions that the rest of the layer
// shares. Internal to the platform layer.
#pragma once

#include "CFObject_p.h"
#include "CFString.h"

#include <atomic>
#include <string>
#include <string_view>

struct __QZString final : qz::cf::Object {
  explicit __QZString(qz::cf::UString text, bool isMutable = false)
      : units(std::move(text)), mutableString(isMutable) {}
  CFTypeID typeID() const override { return qz::cf::kStringTypeID; }
  bool equal(const Object &other) const override {
    return units == static_cast<const __QZString &>(other).units;
  }
  // An immutable string's hash is computed once (dictionary keys are
  // hashed at every insertion and lookup).
  CFHashCode hash() const override {
    if (mutableString) {
      return qz::cf::hashUnits(units.data(), units.size());
    }
    CFHashCode known = hashCache.load(std::memory_order_relaxed);
    if (known == 0) {
      known = qz::cf::hashUnits(units.data(), units.size());
      hashCache.store(known, std::memory_order_relaxed);
    }
    return known;
  }
  void appendDescription(qz::cf::UString &out) const override { out += units; }

  qz::cf::UString units;
  const bool mutableString;
  mutable std::atomic<CFHashCode> hashCache{0};  // 0: not computed yet
};

namespace qz::cf {

inline const __QZString *impl(CFStringRef str) {
  return str;
}
inline __QZString *impl(CFMutableStringRef str) {
  return str;
}

// A new string holding text (+1).
inline CFStringRef makeString(UString text) {
  return new __QZString(std::move(text));
}

// Well-formed UTF-8 into UTF-16 units (appended to out); false, with out
// unchanged, for overlong forms, surrogates, truncated sequences and bytes
// that never occur in UTF-8.
bool decodeUTF8(const UInt8 *bytes, size_t length, UString &out);
// UTF-16 units into UTF-8 (appended to out); false for an unpaired surrogate.
bool encodeUTF8(const UniChar *units, size_t length, std::string &out);
inline bool encodeUTF8(const UString &units, std::string &out) {
  return encodeUTF8(units.data(), units.size(), out);
}

}  // namespace qz::cf
