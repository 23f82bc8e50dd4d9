// The property-list parser and XML writer (libplist behind it). Internal to
// the layer; PropertyList.cpp adds files and atomic writes on top.
#pragma once

#include "corefoundation/CFBase.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz::plist {

// The objects of the property list in bytes (XML or binary); null when the
// bytes are refused (see PropertyList.h). The caller owns the result.
CFTypeRef parse(const uint8_t *bytes, size_t length);
// The same through the general check and libplist only, for every kind of
// value (what parse falls back on for XML beyond the plain kinds).
CFTypeRef parseWithLibplist(const uint8_t *bytes, size_t length);

// The XML text of plist into out; false when plist cannot be carried. A
// list made only of dictionaries, arrays, strings and booleans is written in
// one pass, byte for byte as libplist writes it; anything else goes through
// libplist.
bool writeXML(CFTypeRef plist, std::string &out);
// The same through libplist only, for every kind of value.
bool writeXMLWithLibplist(CFTypeRef plist, std::string &out);

// Whether every unit of a string may stand in XML 1.0 text: no control
// characters other than tab, line feed and carriage return, no U+FFFE or
// U+FFFF, no unpaired surrogates.
bool isXMLText(const uint16_t *units, size_t length);

}  // namespace qz::plist
