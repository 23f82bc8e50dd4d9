// The object model behind the C handles: every object of the layer is a
// qz::cf::Object with an atomic reference count and virtual behaviour for
// equality, hashing and description. Internal to the platform layer; other
// parts of it (bundles, images) derive their objects from Object too.
#pragma once

#include "CFBase.h"

#include <atomic>
#include <string>

namespace qz::cf {

// The layer's own string of UTF-16 units.
using UString = std::basic_string<UniChar>;

// Type identifiers of the object kinds. Other parts of the layer ask
// registerTypeID() for theirs.
enum TypeID : CFTypeID {
  kStringTypeID = 1,
  kArrayTypeID,
  kDictionaryTypeID,
  kBooleanTypeID,
  kNumberTypeID,
  kDataTypeID,
  kDateTypeID,
  kURLTypeID,
  kFirstRegisteredTypeID = 64,
};
// A new identifier, distinct from every other one in the process.
CFTypeID registerTypeID();

class Object {
public:
  Object() = default;
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  virtual ~Object() = default;

  virtual CFTypeID typeID() const = 0;
  // Only called with another object of the same type ID.
  virtual bool equal(const Object &other) const { return this == &other; }
  virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }
  // Appends a short human-readable text of the object.
  virtual void appendDescription(UString &out) const;

  void retain() const {
    if (!immortal_) {
      refs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // True when that was the last reference.
  bool release() const {
    if (immortal_) {
      return false;
    }
    return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  CFIndex retainCount() const;
  // Constants: never counted, never freed.
  void makeImmortal() { immortal_ = true; }
  bool isImmortal() const { return immortal_; }

private:
  mutable std::atomic<CFIndex> refs_{1};
  bool immortal_ = false;
};

inline const Object *object(CFTypeRef cf) {
  return static_cast<const Object *>(cf);
}

// Appends UTF-8 text (ill-formed sequences become U+FFFD) to out.
void appendUTF8(UString &out, const char *utf8, size_t length);
inline void appendASCII(UString &out, const char *text) {
  for (; *text != '\0'; ++text) {
    out.push_back(static_cast<UniChar>(static_cast<unsigned char>(*text)));
  }
}
// Appends the description of cf ("(null)" for null).
void appendDescriptionOf(UString &out, CFTypeRef cf);
// Hash of a sequence of units (FNV-1a).
CFHashCode hashUnits(const UniChar *units, size_t length);

}  // namespace qz::cf
