// The test of KitMatch_p.h as a module of its own, libqzkeywords-kitmatch.so:
// it needs ICU's C++ interface, whose classes the dynamic loader would bind
// at the tool's start. The tool loads the module (and with it ICU) the first
// time a keyword from the command line is looked at (KitMatchLoader.cpp).

#include "engine/KitMatch_p.h"

#include <cstddef>
#include <string_view>

extern "C" __attribute__((visibility("default"))) bool qzk_kit_decides_as_key(const char *utf8,
                                                                              size_t length) {
  return qzk::kitmatch::agreesWithKey(std::string_view(utf8, length));
}
