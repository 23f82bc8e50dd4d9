// Printing what the commands answer: plain text for people, --json for
// programs.
#pragma once

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBase.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qzk {

// A property-list object (string, boolean, number, date, data, array,
// dictionary) as JSON; null for anything else.
nlohmann::json toJSON(CFTypeRef object);
// Prints value on stdout, indented; text that is not UTF-8 (a path) is
// printed with replacement characters rather than failing.
void printJSON(const nlohmann::json &value, bool oneLine = false);

}  // namespace qzk
