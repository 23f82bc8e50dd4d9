// Results of the case-sensitive-to-language operations, as one text, so that
// a run under another language environment can be compared with this one.
#pragma once

#include <string>

#include "corefoundation/CFRef.h"

namespace qz::test {

inline std::string caseProbeReport() {
  static const char *const words[] = {"I", "i", "\xC4\xB0", "\xC4\xB1", "DIYARBAKIR", "\xC3\x9F",
                                      "\xE1\xBA\x9E", "\xCE\xA3"};
  std::string report;
  for (const char *a : words) {
    auto left = makeString(a);
    auto lowered = adopt(CFStringCreateMutableCopy(nullptr, 0, left.get()));
    CFStringLowercase(lowered.get(), nullptr);
    report += std::string(a) + " lower=" + toUTF8(lowered.get()) + " eq:";
    for (const char *b : words) {
      auto right = makeString(b);
      report += std::to_string(CFStringCompare(left.get(), right.get(), kCFCompareCaseInsensitive));
      const CFRange found = CFStringFind(left.get(), right.get(), kCFCompareCaseInsensitive);
      report += "/" + std::to_string(found.location) + "," + std::to_string(found.length) + " ";
    }
    report += "\n";
  }
  return report;
}

}  // namespace qz::test
