// Reference counting and the generic operations on every object.
#include "CFObject_p.h"
#include "CFString_p.h"

#include <atomic>
#include <climits>

namespace qz::cf {

namespace {
std::atomic<CFTypeID> nextTypeID{kFirstRegisteredTypeID};
}

// Returns the value before the increment, so the first caller gets kFirstRegisteredTypeID. Relaxed
// order is enough because the IDs need only be distinct.
CFTypeID registerTypeID() {
  return nextTypeID.fetch_add(1, std::memory_order_relaxed);
}

CFIndex Object::retainCount() const {
  if (immortal_) {
    return LONG_MAX;
  }
  return refs_.load(std::memory_order_relaxed);
}

void Object::appendDescription(UString &out) const {
  char text[64];
  snprintf(text, sizeof text, "<object %p of type %lu>", static_cast<const void *>(this), typeID());
  appendASCII(out, text);
}

void appendDescriptionOf(UString &out, CFTypeRef cf) {
  if (cf == nullptr) {
    appendASCII(out, "(null)");
    return;
  }
  object(cf)->appendDescription(out);
}

// FNV-1a taken over whole 16-bit units instead of bytes; the multiplication wraps modulo 2^64. A
// length of 0 returns the starting value without reading units.
CFHashCode hashUnits(const UniChar *units, size_t length) {
  uint64_t hash = 14695981039346656037ULL;
  for (size_t i = 0; i < length; ++i) {
    hash = (hash ^ units[i]) * 1099511628211ULL;
  }
  return static_cast<CFHashCode>(hash);
}

}  // namespace qz::cf

using qz::cf::object;

CFTypeRef CFRetain(CFTypeRef cf) {
  object(cf)->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  const qz::cf::Object *obj = object(cf);
  if (obj->release()) {
    delete obj;
  }
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  // Besides being a shortcut, this makes two nulls equal, so the next test only has to catch a
  // single null.
  if (a == b) {
    return true;
  }
  if (a == nullptr || b == nullptr) {
    return false;
  }
  const qz::cf::Object *left = object(a);
  const qz::cf::Object *right = object(b);
  // The type test must come first: equal() implementations cast the other object to their own type
  // unchecked.
  return left->typeID() == right->typeID() && left->equal(*right);
}

CFHashCode CFHash(CFTypeRef cf) {
  return object(cf)->hash();
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  return object(cf)->typeID();
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  return object(cf)->retainCount();
}

CFStringRef CFCopyDescription(CFTypeRef cf) {
  // A string describes itself, so its text comes back as it is; null goes on to the general path
  // and yields "(null)".
  if (cf != nullptr && object(cf)->typeID() == qz::cf::kStringTypeID) {
    return CFStringCreateCopy(kCFAllocatorDefault, static_cast<CFStringRef>(cf));
  }
  qz::cf::UString text;
  qz::cf::appendDescriptionOf(text, cf);
  return qz::cf::makeString(std::move(text));
}
