/// @file CFRef.h
/// The RAII handle through which C++ code holds the layer's objects.
///
///   auto s = qz::adopt(CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8));
///   auto t = qz::retain(CFArrayGetValueAtIndex(...));   // borrowed: takes a reference
///
/// adopt() takes over the +1 of a "Create"/"Copy" result; retain() takes a new
/// reference to a borrowed ("Get") one. Copying retains, moving steals,
/// destruction releases. A handle may be empty (the object is absent).
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFArray.h"
#include "CFBase.h"
#include "CFString.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz {

/// Holds one reference to an object of the layer (or none); see above.
template <typename T> class CFRef {
public:
  CFRef() = default;
  /// An empty handle.
  CFRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): empty handle
  /// Another reference to the same object (retained).
  CFRef(const CFRef &other) : ref_(other.ref_) {
    if (ref_ != nullptr) {
      CFRetain(ref_);
    }
  }
  /// Takes over the reference; other is left empty.
  CFRef(CFRef &&other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  /// Holds what other held, releasing what this held.
  CFRef &operator=(CFRef other) noexcept {
    std::swap(ref_, other.ref_);
    return *this;
  }
  ~CFRef() { reset(); }

  /// Takes over a reference the caller owns.
  static CFRef adopt(T ref) {
    CFRef handle;
    handle.ref_ = ref;
    return handle;
  }
  /// Takes a new reference to a borrowed object.
  static CFRef retain(T ref) {
    if (ref != nullptr) {
      CFRetain(ref);
    }
    return adopt(ref);
  }

  /// The object, borrowed (null when empty).
  T get() const { return ref_; }
  /// Whether the handle holds an object.
  explicit operator bool() const { return ref_ != nullptr; }
  /// Hands the reference to the caller, leaving the handle empty. This is not
  /// CFRelease: the caller now owns the +1.
  [[nodiscard]] T release() { return std::exchange(ref_, nullptr); }
  /// Releases the object; the handle is empty afterwards.
  void reset() {
    if (ref_ != nullptr) {
      CFRelease(std::exchange(ref_, nullptr));
    }
  }

private:
  T ref_ = nullptr;
};

/// A handle that takes over the reference the caller owns (from a Create or Copy call).
template <typename T> CFRef<T> adopt(T ref) {
  return CFRef<T>::adopt(ref);
}
/// A handle with a new reference to a borrowed object (from a Get call).
template <typename T> CFRef<T> retain(T ref) {
  return CFRef<T>::retain(ref);
}

/// Borrowed objects come as const void* out of collections: name their type.
template <typename T> CFRef<T> retainAs(const void *ref) {
  return CFRef<T>::retain(static_cast<T>(ref));
}

/// A string from UTF-8 text; empty handle when the text is ill-formed.
inline CFRef<CFStringRef> makeString(std::string_view utf8) {
  return adopt(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}

/// The UTF-8 text of a string; empty for a null string. Unpaired surrogates
/// (which UTF-8 cannot carry) give an empty result and *ok false.
inline std::string toUTF8(CFStringRef str, bool *ok = nullptr) {
  if (ok != nullptr) {
    *ok = true;
  }
  if (str == nullptr) {
    return {};
  }
  const CFIndex length = CFStringGetLength(str);
  std::string out(
      static_cast<size_t>(CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8)) + 1,
      '\0');
  if (!CFStringGetCString(str, out.data(), static_cast<CFIndex>(out.size()),
                          kCFStringEncodingUTF8)) {
    if (ok != nullptr) {
      *ok = false;
    }
    return {};
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

/// The UTF-8 texts of an array's strings, in order (other elements are passed
/// over); empty for a null array.
inline std::vector<std::string> stringsOf(CFArrayRef array) {
  std::vector<std::string> out;
  if (array == nullptr) {
    return out;
  }
  const CFIndex count = CFArrayGetCount(array);
  out.reserve(static_cast<size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    const void *value = CFArrayGetValueAtIndex(array, i);
    if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
      out.push_back(toUTF8(static_cast<CFStringRef>(value)));
    }
  }
  return out;
}

}  // namespace qz
