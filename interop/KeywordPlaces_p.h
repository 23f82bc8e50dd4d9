// Internals of the keyword places shared by their files.
#pragma once

#include <string>

namespace qz::interop {

// The form in which keywords are compared: NFC, full case folding (root
// rules), NFC again. Text that is not UTF-8 is its own key.
std::string matchKey(const std::string &keyword);

// Whether the bytes of a JPEG, PNG or WebP file are whole: a JPEG's scan
// ends with its end-of-image marker, a PNG ends with IEND, a WebP is as
// long as its RIFF header says. Other formats are taken as whole.
bool looksWhole(int format, const std::string &bytes);

}  // namespace qz::interop
