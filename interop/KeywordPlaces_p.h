// Internals of the keyword places shared by their files.
#pragma once

#include <string>

namespace qz::interop {

// A keyword as every place is read and written: each control character
// (U+0000 to U+001F, U+007F) a space, as XML, and so XMP, cannot hold it;
// then no white space at either end, which user.xdg.tags cannot hold and
// every other program's list drops. Empty for a keyword of white space.
std::string placeForm(const std::string &keyword);

// Whether the keyword attribute can store the keyword as one: no ";" (its
// separator) and no control character.
bool storableInAttribute(const std::string &keyword);

// The form in which keywords are compared: the place form, NFC, full case
// folding (root rules), NFC again. Text that is not UTF-8 is its own key
// (after the place form).
std::string matchKey(const std::string &keyword);

// Whether the bytes of a JPEG, PNG or WebP file are whole: a JPEG's scan
// ends with its end-of-image marker, a PNG ends with IEND, a WebP is as
// long as its RIFF header says. Other formats are taken as whole.
bool looksWhole(int format, const std::string &bytes);

}  // namespace qz::interop
