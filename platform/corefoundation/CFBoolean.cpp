// The two boolean constants.
#include "CFBoolean.h"

#include "CFObject_p.h"

struct __QZBoolean final : qz::cf::Object {
  explicit __QZBoolean(bool truth) : value(truth) { makeImmortal(); }
  CFTypeID typeID() const override { return qz::cf::kBooleanTypeID; }
  bool equal(const Object &other) const override {
    return value == static_cast<const __QZBoolean &>(other).value;
  }
  CFHashCode hash() const override { return value ? 1 : 0; }
  void appendDescription(qz::cf::UString &out) const override {
    qz::cf::appendASCII(out, value ? "true" : "false");
  }
  const bool value;
};

// Never destroyed, so that they stay whole while other static objects are
// torn down at exit.
const CFBooleanRef kCFBooleanTrue = new __QZBoolean(true);
const CFBooleanRef kCFBooleanFalse = new __QZBoolean(false);

CFTypeID CFBooleanGetTypeID(void) {
  return qz::cf::kBooleanTypeID;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return boolean != nullptr && boolean->value;
}
