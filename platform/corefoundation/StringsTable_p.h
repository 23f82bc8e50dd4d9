// Strings tables (<table>.strings): the translations of a bundle. Internal
// to the layer.
#pragma once

#include "corefoundation/CFDictionary.h"

#include <cstddef>
#include <cstdint>

namespace qz::strings {

// The key-value pairs of a strings table in bytes: a property list (XML or
// binary) whose top level is a dictionary (pairs whose value is not a
// string are passed over), or the classic text form in UTF-8 or, with a
// byte-order mark, UTF-16:
//   /* comment */  "key" = "value";   // comment
//   "key";          (the value is the key)
//   word = "value"; (unquoted simple words: letters, digits, _ . - : / $)
// with the escapes \" \\ \' \n \t \r \a \b \f \v \0, \ooo (octal) and
// \UXXXX / \uXXXX (one UTF-16 unit each). A later pair replaces an earlier
// one of the same key. An empty dictionary when the table is damaged in
// any way (never a partial one). Owned by the caller.
CFDictionaryRef parseTable(const uint8_t *bytes, size_t length);

}  // namespace qz::strings
