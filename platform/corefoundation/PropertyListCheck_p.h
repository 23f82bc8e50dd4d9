// Checks of property-list bytes made before the parser sees them: the
// parser recurses once a nesting level and trusts its input, so these scans
// bound the depth and the number of values, and refuse text it would accept
// silently although it is not a property list. Internal to the layer.
#pragma once

#include "corefoundation/CFBase.h"

#include <cstddef>
#include <cstdint>

namespace qz::plist {

// Binary property lists start with this magic.
bool isBinary(const uint8_t *bytes, size_t length);

// XML text: well-formed nesting of elements, one <plist> root holding one
// value and nothing after it, no markup declarations, no control
// characters, only the predefined and numeric character references,
// integers and reals that are whole numbers of their kind, and element
// nesting no deeper than maxDepth containers.
bool checkXML(const uint8_t *bytes, size_t length, size_t maxDepth);

// The same check of XML text that, for a list made only of dictionaries,
// arrays, keys, strings and booleans, also makes its objects as it goes
// (Read, *out owned by the caller): strings as the parser's would read,
// refused when ill-formed or not XML text, duplicate keys refused, at most
// maxDepth containers deep. Anything else stops it with NeedsParser; the
// bytes are then checked and parsed the general way.
enum class XMLRead { Refused, Read, NeedsParser };
XMLRead readXML(const uint8_t *bytes, size_t length, size_t maxDepth, CFTypeRef *out);

// Binary lists ("bplist00"): a trailer, offset table and object references
// that all stay inside the bytes, no object that contains itself, container
// nesting no deeper than maxDepth, and no more than maxObjects values once
// shared objects are counted at every place they appear.
bool checkBinary(const uint8_t *bytes, size_t length, size_t maxDepth, size_t maxObjects);

}  // namespace qz::plist
