// Drives the decoding of stored keyword values, the removal and the add on
// arbitrary bytes stored in a real file's keyword attribute, and checks the
// results against what the stored bytes say.
//
// Input: one byte n, then n % 16 bytes of keyword, then the stored value.
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "carbon/Files.h"
#include "corefoundation/CFRef.h"
#include "kit/QZKeywordsKit.h"

namespace {

std::string gPath;
FSRef gRef;

void removeFile() { ::unlink(gPath.c_str()); }

bool validUTF8(const std::string &bytes) {
  return static_cast<bool>(qz::makeString(bytes));
}

std::string storedValue(bool *present) {
  char buffer[65536];
  const ssize_t n = ::lgetxattr(gPath.c_str(), "user.QZKeywords", buffer, sizeof buffer);
  *present = n >= 0;
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = getenv("QZ_TEST_BINARY_DIR");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/qz-kit-fuzz-XXXXXX";
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    perror("mkstemp");
    abort();
  }
  ::close(fd);
  gPath = templ;
  atexit(removeFile);
  if (::setxattr(gPath.c_str(), "user.QZKeywords", "x", 1, 0) != 0) {
    perror("the fuzz folder needs user.* extended attributes");
    abort();
  }
  if (FSPathMakeRef(reinterpret_cast<const UInt8 *>(gPath.c_str()), &gRef, nullptr) != noErr) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t keywordLength = std::min<size_t>(data[0] % 16U, size - 1);
  std::string keyword(reinterpret_cast<const char *>(data + 1), keywordLength);
  const std::string value(reinterpret_cast<const char *>(data + 1 + keywordLength),
                          size - 1 - keywordLength);
  if (!validUTF8(keyword) || keyword.find('\0') != std::string::npos) {
    keyword = "k";
  }
  if (::setxattr(gPath.c_str(), "user.QZKeywords", value.data(), value.size(), 0) != 0) {
    return 0;  // more than the file system holds
  }
  const auto kw = qz::makeString(keyword);
  const bool decodable = !value.empty() && validUTF8(value);

  // Reading: an array exactly when the value is non-empty UTF-8, with one
  // element more than the value has separators.
  {
    const auto keywords = qz::adopt(GetKeywordsFromXAttr(gRef));
    check(static_cast<bool>(keywords) == decodable, "array presence");
    if (keywords) {
      size_t separators = 0;
      for (char c : value) {
        separators += c == ';';
      }
      check(static_cast<size_t>(CFArrayGetCount(keywords.get())) == separators + 1, "count");
    }
    (void)HasKeyword(gRef, kw.get());
  }

  // Removal: either nothing changes, or exactly one keyword and one
  // separator go.
  {
    const UInt8 status = RemoveKeywordFromXAttr(gRef, kw.get());
    bool present = false;
    const std::string after = storedValue(&present);
    if (status == 0) {
      check(decodable, "removal from an undecodable value");
      check(!present || after.size() < value.size(), "removal shrank the value");
      check(!present || validUTF8(after), "removal left valid text");
    } else {
      check(present && after == value, "failed removal left the value");
    }
  }

  // Adding to the original value: appended with one separator, or left
  // alone when the value is not text.
  if (::setxattr(gPath.c_str(), "user.QZKeywords", value.data(), value.size(), 0) == 0) {
    const UInt8 status = AddKeywordToXAttr(gRef, kw.get());
    bool present = false;
    const std::string after = storedValue(&present);
    if (!value.empty() && !decodable) {
      check(status == 255 && after == value, "add replaced an undecodable value");
    } else if (status == 0) {
      std::string expected = value;
      if (!expected.empty() && expected.back() != ';') {
        expected += ';';
      }
      expected += keyword + ";";
      check(after == expected, "add appended exactly");
    } else {
      check(after == value, "failed add left the value");
    }
  }
  return 0;
}
