// Small helpers of the foundation tests: strings, files, plistlib.
#pragma once

#include <string>

#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"

namespace qz::test {

// A CF string from UTF-8 text; the test fails when the text is ill-formed.
CFRef<CFStringRef> str(const std::string &utf8);
std::string text(CFTypeRef string);

bool fileExists(const std::string &path);

// Runs a python3 script (the independent plistlib), answering its stdout;
// the test fails when the script fails.
std::string runPython(const std::string &script, const std::string &input = "");

}  // namespace qz::test
