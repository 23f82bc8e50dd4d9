/*
 * Turns UTF-8 text into CF strings and back, looks for files and runs Python scripts; ill-formed
 * text or a failed script is recorded as a non-fatal gtest failure, so the caller still gets a
 * value and runs on.
 */
#include "FoundationTestUtil.h"

#include <sys/stat.h>


#include "TestSupport.h"

namespace qz::test {

CFRef<CFStringRef> str(const std::string &utf8) {
  auto string = makeString(utf8);
  EXPECT_TRUE(string) << "ill-formed test text";
  return string;
}

std::string text(CFTypeRef string) {
  if (string == nullptr || CFGetTypeID(string) != CFStringGetTypeID()) {
    return "<not a string>";
  }
  return toUTF8(static_cast<CFStringRef>(string));
}

bool fileExists(const std::string &path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string runPython(const std::string &script, const std::string &input) {
  const CommandResult result = runCommand({python3(), "-c", script}, {}, input, 60);
  EXPECT_EQ(result.exitCode, 0) << "python3 failed:\n" << result.err;
  return result.out;
}

}  // namespace qz::test
