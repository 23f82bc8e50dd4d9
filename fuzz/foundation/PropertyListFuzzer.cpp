// Any bytes as a property list (XML or binary): objects or nothing, never a
// crash; what was read and can be written as XML reads back.
#include <cstdint>
#include <cstdlib>

#include "corefoundation/CFData.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto plist = qz::adopt(QZPropertyListCreateWithData(data, static_cast<CFIndex>(size)));
  if (!plist) {
    return 0;
  }
  auto xml = qz::adopt(QZPropertyListCreateXMLData(plist.get()));
  if (!xml) {
    return 0;  // strings XML cannot carry, dates out of its range
  }
  auto again = qz::adopt(QZPropertyListCreateWithData(CFDataGetBytePtr(xml.get()),
                                                      CFDataGetLength(xml.get())));
  if (!again) {
    std::abort();  // we wrote something we cannot read
  }
  return 0;
}
