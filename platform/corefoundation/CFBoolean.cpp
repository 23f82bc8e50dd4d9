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

namespace {
// Constants live in static storage: nothing to free, nothing reported.
__QZBoolean trueObject(true);
__QZBoolean falseObject(false);
}  // namespace

const CFBooleanRef kCFBooleanTrue = &trueObject;
const CFBooleanRef kCFBooleanFalse = &falseObject;

CFTypeID CFBooleanGetTypeID(void) { return qz::cf::kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean != nullptr && boolean->value; }
