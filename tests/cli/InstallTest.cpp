// A host built against the installed component, as a packager would see it:
// `cmake --install` into a temporary prefix, then one tiny host compiled
// with `pkg-config qzkeywords` and one with find_package(QZKeywords), both
// run against the kit installed under a temporary root.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using qz::test::readFile;
using qz::test::runCommand;
using qz::test::TempDir;
using qz::test::writeFile;

// The host tags a file through the handler and finds it with the search
// entry point: it needs the class, the kit and the exported C functions.
constexpr const char *kHost = R"(
#include <cstdio>
#include "keyword_handler/QZKeywordHandler.h"
#include "kit/FileSearch.h"
int main(int argc, char **argv) {
  if (argc != 3) return 2;
  QZKeywordHandler *h = QZKeywordHandler::sharedKeywordMarker();
  auto path = qz::makeString(argv[2]);
  if (h == nullptr || !h->addKeyword_toFile(CFSTR("Beach"), path.get())) return 3;
  auto folders = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(folders.get(), qz::makeString(argv[1]).get());
  auto found = qz::adopt(GetFilesWithKeyword(folders.get(), CFSTR("beach")));
  if (!found || CFArrayGetCount(found.get()) != 1) return 4;
  std::printf("%s\n", qz::toUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(found.get(), 0))).c_str());
  return 0;
}
)";

// Every executable and shared object (ELF types 2 and 3) below root, by the
// file's own header; folders named in skip are passed over.
std::vector<std::string> linkedFilesBelow(const std::string &root,
                                          const std::vector<std::string> &skip = {}) {
  std::vector<std::string> found;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && !it->is_symlink()) {
      for (const std::string &name : skip) {
        if (it->path() == fs::path(root) / name)
          it.disable_recursion_pending();
      }
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink())
      continue;
    std::ifstream in(it->path(), std::ios::binary);
    unsigned char head[18] = {};
    if (!in.read(reinterpret_cast<char *>(head), sizeof head))
      continue;
    if (head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' &&
        (head[16] == 2 || head[16] == 3)) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// The library search path entries of file as readelf prints them (RPATH
// and RUNPATH), each with its tag, "" when there are none.
std::vector<std::string> searchPathEntries(const std::string &file) {
  const auto elf = runCommand({"readelf", "-d", "-W", file});
  EXPECT_EQ(elf.exitCode, 0) << file << ": " << elf.err;
  std::vector<std::string> entries;
  size_t at = 0;
  while ((at = elf.out.find("path: [", at)) != std::string::npos) {
    at += 7;
    const size_t end = elf.out.find("]\n", at);
    if (end == std::string::npos)
      break;
    const std::string list = elf.out.substr(at, end - at);
    size_t from = 0;
    while (true) {
      const size_t colon = list.find(':', from);
      entries.push_back(list.substr(from, colon - from));
      if (colon == std::string::npos)
        break;
      from = colon + 1;
    }
    at = end;
  }
  return entries;
}

// An entry the loader reads relative to the current folder (empty, ".",
// "lib", "../x") lets whoever owns that folder supply the libraries.
void expectNoFolderRelativeSearchPath(const std::vector<std::string> &files) {
  for (const std::string &file : files) {
    for (const std::string &entry : searchPathEntries(file)) {
      const bool fromOrigin = entry.rfind("$ORIGIN", 0) == 0 || entry.rfind("${ORIGIN}", 0) == 0;
      EXPECT_TRUE(fromOrigin || (!entry.empty() && entry[0] == '/'))
          << file << " searches '" << entry << "' relative to the current folder";
    }
  }
}

TEST(TheLinkedFiles, OfTheBuildTreeSearchNoFolderRelativeToTheCurrentOne) {
  const std::string build = qz::test::binaryDir();
  // test-tmp holds other tests' installs while they are written.
  const auto files = linkedFilesBelow(build, {"test-tmp", "CMakeFiles"});
  std::vector<std::string> names;
  for (const std::string &file : files)
    names.push_back(std::filesystem::path(file).filename());
  for (const char *expected : {"qzkeywords", "qz-finder", "libqzplatform.so.2.0.0",
                               "libqzkeywords.so.2.0.0", "QZKeywordsKit"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end())
        << expected << " not found below " << build;
  }
  expectNoFolderRelativeSearchPath(files);
  // The tool finds the project's libraries of its own tree.
  const auto elf = runCommand({"readelf", "-d", build + "/bin/qzkeywords"});
  EXPECT_NE(elf.out.find("[$ORIGIN/../lib]"), std::string::npos) << elf.out;
}

TEST(AnInstalledComponent, BuildsAndRunsATinyHostThroughPkgConfigAndFindPackage) {
  TempDir work("cli-install");
  QZ_REQUIRE_USER_XATTRS(work.path());
  const std::string prefix = work / "prefix";
  const std::string root = work / "root";
  const auto install = runCommand({"cmake", "--install", qz::test::binaryDir(), "--prefix", prefix},
                                  {{"QZKEYWORDS_ROOT", root}, {"DESTDIR", ""}}, "", 240);
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  for (const char *installed :
       {"/bin/qzkeywords", "/bin/qz-finder", "/libexec/qzkeywords/qz-alert",
        "/lib/pkgconfig/qzkeywords.pc", "/lib/cmake/QZKeywords/QZKeywordsConfig.cmake",
        "/include/qzkeywords/kit/FileSearch.h",
        "/include/qzkeywords/keyword_handler/QZKeywordHandler.h",
        "/include/qzkeywords/platform/qzplatform_export.h", "/share/man/man1/qzkeywords.1",
        "/share/bash-completion/completions/qzkeywords",
        "/share/qzkeywords/de.lproj/Localized.strings"}) {
    EXPECT_EQ(::access((prefix + installed).c_str(), R_OK), 0) << installed;
  }
  // The session bus starts qz-finder from where this install put it, not from
  // the prefix the build was configured with.
  const std::string service =
      readFile(prefix + "/share/dbus-1/services/org.qzkeywords.Application.MACS.service");
  EXPECT_NE(service.find("\nExec=" + prefix + "/bin/qz-finder\n"), std::string::npos) << service;
  const std::string kit = root + "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle";
  ASSERT_EQ(::access((kit + "/Contents/Info.plist").c_str(), R_OK), 0) << "the kit at its fixed path";
  // The kit's executable finds the platform library of this install's prefix.
  const auto elf = runCommand({"readelf", "-d", kit + "/Contents/MacOS/QZKeywordsKit"});
  EXPECT_NE(elf.out.find("[" + prefix + "/lib]"), std::string::npos) << elf.out;
  // Nothing installed searches a folder relative to the current one.
  auto installedFiles = linkedFilesBelow(prefix);
  for (const std::string &file : linkedFilesBelow(root))
    installedFiles.push_back(file);
  EXPECT_GE(installedFiles.size(), 5u);
  expectNoFolderRelativeSearchPath(installedFiles);

  const std::string source = work / "host.cpp";
  writeFile(source, kHost);
  const std::map<std::string, std::string> env = {
      {"PKG_CONFIG_PATH", prefix + "/lib/pkgconfig"}, {"QZKEYWORDS_ROOT", root},
      {"HOME", work.path()}};

  // pkg-config.
  const auto flags = runCommand({"pkg-config", "--cflags", "--libs", "qzkeywords"}, env);
  ASSERT_EQ(flags.exitCode, 0) << flags.err;
  std::string line = flags.out.substr(0, flags.out.find('\n'));
  const std::string pkgHost = work / "pkg-host";
  const auto compile = runCommand(
      {"sh", "-c",
       "\"$3\" -std=c++20 $4 \"$0\" -o \"$1\" $2 -Wl,-rpath," + prefix + "/lib", source, pkgHost,
       line, QZ_HOST_CXX, QZ_HOST_FLAGS},
      env, "", 240);
  ASSERT_EQ(compile.exitCode, 0) << compile.err;

  // find_package.
  const std::string project = work.makeDir("cmake-host");
  writeFile(project + "/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\nproject(Host CXX)\nset(CMAKE_CXX_STANDARD 20)\n"
        "find_package(QZKeywords 2.0 REQUIRED)\nadd_executable(host " + source + ")\n"
        "target_link_libraries(host PRIVATE QZKeywords::qzkeywords)\n");
  const auto configure = runCommand({"cmake", "-S", project, "-B", project + "/build",
                                     "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_COMPILER=" QZ_HOST_CXX,
                                     "-DCMAKE_CXX_FLAGS=" QZ_HOST_FLAGS,
                                     "-DCMAKE_EXE_LINKER_FLAGS=" QZ_HOST_FLAGS},
                                    env, "", 240);
  ASSERT_EQ(configure.exitCode, 0) << configure.out << configure.err;
  const auto build = runCommand({"cmake", "--build", project + "/build"}, env, "", 240);
  ASSERT_EQ(build.exitCode, 0) << build.out << build.err;

  for (const std::string &host : {pkgHost, project + "/build/host"}) {
    SCOPED_TRACE(host);
    const std::string folder = work.makeDir("photos-" + std::to_string(host.size()));
    const std::string photo = folder + "/a.jpg";
    writeFile(photo, "x");
    const auto ran = runCommand({host, folder, photo}, env);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_EQ(ran.out, photo + "\n");
    EXPECT_EQ(qz::test::rawXattr(photo, "user.QZKeywords"), "Beach;");
  }

  // The installed tool finds its translations and the installed kit.
  const std::string other = work.makeFile("b.jpg", "x");
  const auto tool = runCommand({prefix + "/bin/qzkeywords", "add", "Beach", other, work / "missing"},
                               {{"QZKEYWORDS_ROOT", root}, {"HOME", work.path()}, {"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(tool.exitCode, 3);
  EXPECT_NE(tool.err.find("Datei oder Verzeichnis nicht gefunden"), std::string::npos) << tool.err;
  EXPECT_EQ(qz::test::rawXattr(other, "user.QZKeywords"), "Beach;");

  // Run later without the variable, the tool installed with it finds no kit
  // and names the variable that would have led to it.
  if (!std::filesystem::exists("/Library/Application Support/Orvessa/Imaging")) {
    const auto unset = runCommand({prefix + "/bin/qzkeywords", "list", other},
                                  {{"QZKEYWORDS_ROOT", ""}, {"HOME", work.path()}});
    EXPECT_EQ(unset.exitCode, 4) << unset.err;
    EXPECT_NE(unset.err.find("QZKEYWORDS_ROOT"), std::string::npos) << unset.err;
  }

  // The installed alert runs the installed helper (here it finds no display
  // to open, and the tool, without a terminal, says that nothing was shown).
  const std::string trace = work / "alert.trace";
  int display = 4999;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) {
    ++display;
  }
  const auto alert = runCommand({"setsid", "-w", "strace", "-f", "-qq", "-e", "trace=execve", "-o",
                                 trace, prefix + "/bin/qzkeywords", "alert", "Title", "Message"},
                                {{"QZKEYWORDS_ROOT", root},
                                 {"HOME", work.path()},
                                 {"DISPLAY", ":" + std::to_string(display)},
                                 {"WAYLAND_DISPLAY", ""},
                                 // (a sanitized build's leak check cannot run under strace)
                                 {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(alert.exitCode, 3) << alert.err;
  const std::string calls = readFile(trace);
  const std::string helper =
      std::filesystem::weakly_canonical(prefix + "/libexec/qzkeywords/qz-alert");
  bool ran = false;
  for (size_t at = calls.find("execve(\""); at != std::string::npos;
       at = calls.find("execve(\"", at + 1)) {
    const size_t end = calls.find('"', at + 8);
    const size_t lineEnd = calls.find('\n', at);
    const std::string called = calls.substr(at + 8, end - at - 8);
    ran = ran || (std::filesystem::weakly_canonical(called) == helper &&
                  calls.substr(at, lineEnd - at).find("= 0") != std::string::npos);
  }
  EXPECT_TRUE(ran) << calls;
}

}  // namespace
