#include "FoundationTestUtil.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

std::string readWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeWholeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool fileExists(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string runPython(const std::string &script, const std::string &input) {
  const CommandResult result = runCommand({python3(), "-c", script}, {}, input, 60);
  EXPECT_EQ(result.exitCode, 0) << "python3 failed:\n" << result.err;
  return result.out;
}

}  // namespace qz::test
