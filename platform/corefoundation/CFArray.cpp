// Arrays of retained objects.
#include "CFArray.h"

#include "CFObject_p.h"

#include <vector>

struct __QZArray final : qz::cf::Object {
  explicit __QZArray(bool isMutable) : mutableArray(isMutable) {}
  // Gives back the one reference each slot holds; an object stored twice was retained twice and is
  // released twice.
  ~__QZArray() override {
    for (CFTypeRef value : values) {
      CFRelease(value);
    }
  }
  CFTypeID typeID() const override { return qz::cf::kArrayTypeID; }
  // The cast is valid because CFEqual compares the type IDs first. Mutability is not compared, so
  // a mutable array can equal an immutable one.
  bool equal(const Object &other) const override {
    const auto &that = static_cast<const __QZArray &>(other);
    if (values.size() != that.values.size()) {
      return false;
    }
    for (size_t i = 0; i < values.size(); ++i) {
      if (!CFEqual(values[i], that.values[i])) {
        return false;
      }
    }
    return true;
  }
  // The count alone keeps the rule that equal arrays hash alike; the price is that arrays of the
  // same length all collide.
  CFHashCode hash() const override { return values.size(); }
  void appendDescription(qz::cf::UString &out) const override {
    qz::cf::appendASCII(out, "(");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) {
        qz::cf::appendASCII(out, ", ");
      }
      qz::cf::appendDescriptionOf(out, values[i]);
    }
    qz::cf::appendASCII(out, ")");
  }

  std::vector<CFTypeRef> values;
  // Fixed at creation. The changing functions do nothing when it is false, which is what lets
  // CFArrayCreateCopy share the object.
  const bool mutableArray;
};

const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

namespace {

size_t toSize(CFIndex value) {
  return static_cast<size_t>(value);
}

bool inRange(CFArrayRef array, CFIndex index) {
  return index >= 0 && toSize(index) < array->values.size();
}

// A shallow copy: both arrays point to the same elements, and the new one takes its own reference
// to each. A null source gives an empty array.
__QZArray *copyOf(CFArrayRef array, bool isMutable) {
  auto *copy = new __QZArray(isMutable);
  if (array != nullptr) {
    copy->values = array->values;
    for (CFTypeRef value : copy->values) {
      CFRetain(value);
    }
  }
  return copy;
}

}  // namespace

CFTypeID CFArrayGetTypeID(void) {
  return qz::cf::kArrayTypeID;
}

CFArrayRef CFArrayCreate(CFAllocatorRef /*alloc*/, const void **values, CFIndex numValues,
                         const CFArrayCallBacks * /*callBacks*/) {
  if (numValues < 0 || (values == nullptr && numValues != 0)) {
    return nullptr;
  }
  auto *array = new __QZArray(false);
  array->values.reserve(toSize(numValues));
  for (CFIndex i = 0; i < numValues; ++i) {
    // Null entries are dropped, so the count can be below numValues: {a, null, b} gives two
    // elements, with b at index 1.
    if (values[i] == nullptr) {
      continue;
    }
    CFRetain(values[i]);
    array->values.push_back(values[i]);
  }
  return array;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef /*alloc*/, CFArrayRef array) {
  if (array == nullptr) {
    return nullptr;
  }
  // An array that cannot change needs no second object; the caller gets another reference and owes
  // a release as for a real copy.
  if (!array->mutableArray) {
    CFRetain(array);
    return array;
  }
  return copyOf(array, false);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef /*alloc*/, CFIndex /*capacity*/,
                                       const CFArrayCallBacks * /*callBacks*/) {
  return new __QZArray(true);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef /*alloc*/, CFIndex /*capacity*/,
                                           CFArrayRef array) {
  return copyOf(array, true);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return array == nullptr ? 0 : static_cast<CFIndex>(array->values.size());
}

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (array == nullptr || !inRange(array, index)) {
    return nullptr;
  }
  return array->values[toSize(index)];
}

// Null values are not stored (an array holds objects); arrays that were not
// made mutable are never changed.
void CFArrayAppendValue(CFMutableArrayRef array, const void *value) {
  if (array == nullptr || !array->mutableArray || value == nullptr) {
    return;
  }
  CFRetain(value);
  array->values.push_back(value);
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value) {
  // An index equal to the count is allowed and appends; anything beyond it is ignored.
  if (array == nullptr || !array->mutableArray || value == nullptr || index < 0 ||
      toSize(index) > array->values.size()) {
    return;
  }
  CFRetain(value);
  array->values.insert(array->values.begin() + index, value);
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value) {
  if (array == nullptr || !array->mutableArray || value == nullptr || index < 0 ||
      toSize(index) > array->values.size()) {
    return;
  }
  // Retained before the old value is released: when both are the same object and the slot holds
  // its last reference, the other order would destroy it.
  CFRetain(value);
  if (toSize(index) == array->values.size()) {
    array->values.push_back(value);
    return;
  }
  CFTypeRef old = array->values[toSize(index)];
  array->values[toSize(index)] = value;
  CFRelease(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
  if (array == nullptr || !array->mutableArray || !inRange(array, index)) {
    return;
  }
  // Taken out of the array before the release, since the release may run a destructor and the slot
  // must not point to a dead object by then.
  CFTypeRef old = array->values[toSize(index)];
  array->values.erase(array->values.begin() + index);
  CFRelease(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef array) {
  if (array == nullptr || !array->mutableArray) {
    return;
  }
  std::vector<CFTypeRef> old;
  // The swap empties the array first, so a destructor run by the releases below finds it already
  // empty.
  old.swap(array->values);
  for (CFTypeRef value : old) {
    CFRelease(value);
  }
}
