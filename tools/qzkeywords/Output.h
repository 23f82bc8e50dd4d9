// Printing what the commands answer: plain text for people, --json for
// programs.
#pragma once

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBase.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qzk {

// A property-list object (string, boolean, number, date, data, array,
// dictionary) as JSON; null for anything else.
nlohmann::json toJSON(CFTypeRef object);
// Paths in JSON. A path is bytes, and JSON text is Unicode: a path that is
// well-formed UTF-8 is its string; one that is not keeps a string for
// showing (each ill-formed sequence as U+FFFD, naming no file) beside its
// exact bytes in standard base64 (RFC 4648, with padding), from which a
// program gets the path back.
//
// In an object: "path" and, only for a path that is not UTF-8,
// "path_bytes".
void putPath(nlohmann::json &object, std::string_view path, const char *member = "path");
// As an element of a list of paths (find): the string, or for a path that
// is not UTF-8 the object {"path": ..., "path_bytes": ...}.
nlohmann::json pathElement(std::string_view path);
// Whether text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool isUTF8(std::string_view text);

// Prints value on stdout, indented; text that is not UTF-8 (a path) is
// printed with replacement characters rather than failing.
void printJSON(const nlohmann::json &value, bool oneLine = false);

}  // namespace qzk
