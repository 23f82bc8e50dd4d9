// The component's interface as the dynamic linker sees it: what the
// installed libraries export (the prefixed names, the names the component
// is known by, each with its symbol version), that a library exporting the
// platform layer's familiar names in front of ours takes nothing over, that
// dlclose unloads it, and the version and the installed package files.

#include "QZKeywordsVersion.h"
#include "TestSupport.h"
#include "corefoundation/CFRef.h"
#include "interop/KeywordInterop.h"
#include "kit/FileSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qz::test::runCommand;
using qz::test::TempDir;

// The unprefixed names the component exports because they are the names
// it is known by: the kit's entry points, the attribute and comment
// functions, the Apple-event support functions and the keyword list's keys.
const std::set<std::string> kKnownNames = {"AddKeywordToFile",
                                           "RemoveKeywordFromFile",
                                           "GetKeywordsForFile",
                                           "HasKeyword",
                                           "IsFavorite",
                                           "MarkAsFavorite",
                                           "UnmarkAsFavorite",
                                           "GetFilesWithKeyword",
                                           "AddKeywordToXAttr",
                                           "RemoveKeywordFromXAttr",
                                           "GetKeywordsFromXAttr",
                                           "GetCommentCFString",
                                           "SetCommentCFString",
                                           "AppendToFinderComments",
                                           "FinderCommentsContainsQZKeywords",
                                           "GetQZKeywordsFromFinderComments",
                                           "GetCStringFromCFString",
                                           "GetPathOfFSRef",
                                           "MyAEIdlingFunction",
                                           "gFinderSignature",
                                           "k_AlbumIDKey",
                                           "k_DeletableKey",
                                           "k_KeywordKey",
                                           "k_MarkableKey",
                                           "k_VisibleKey",
                                           "k_Language",
                                           "k_LocalizedName"};

struct Export {
  char type;
  std::string name;     // without its version
  std::string version;  // after "@@" or "@", "" when unversioned
};

std::vector<Export> dynamicExports(const std::string &file) {
  const auto nm = runCommand({"nm", "-D", "--defined-only", "--with-symbol-versions", file});
  EXPECT_EQ(nm.exitCode, 0) << file << ": " << nm.err;
  std::vector<Export> exports;
  std::istringstream lines(nm.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) {
      fields.clear();
      std::istringstream noAddress(line);
      if (!(noAddress >> type >> name))
        continue;
    }
    Export e{type[0], name, ""};
    const size_t at = name.find('@');
    if (at != std::string::npos) {
      e.name = name.substr(0, at);
      e.version = name.substr(name.find_first_not_of('@', at));
    }
    exports.push_back(e);
  }
  return exports;
}

std::string demangled(const std::string &name) {
  const auto filt = runCommand({"c++filt", name});
  EXPECT_EQ(filt.exitCode, 0) << filt.err;
  return filt.out.substr(0, filt.out.find('\n'));
}

// Whether name may leave one of the component's binaries: the project's
// prefix (C names; C++ names of the project's classes and namespaces), or a
// name the component is known by.
bool mayBeExported(const std::string &name) {
  static const std::regex prefixed("^(qz|QZ|kQZ|k_QZ|MoreAE)");
  if (std::regex_search(name, prefixed) || kKnownNames.count(name) != 0)
    return true;
  if (name.rfind("_Z", 0) == 0) {
    static const std::regex project("^((typeinfo|typeinfo name|vtable) for )?(QZ|qz::|qzk::)");
    return std::regex_search(demangled(name), project);
  }
  return false;
}

// The shared objects below folder (by their ELF header), not through links.
std::vector<std::string> sharedObjectsBelow(const std::string &folder) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.is_symlink())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    unsigned char head[18] = {};
    if (in.read(reinterpret_cast<char *>(head), sizeof head) && head[0] == 0x7f && head[1] == 'E' &&
        head[16] == 3)
      found.push_back(entry.path().string());
  }
  return found;
}

struct Install {
  TempDir work{"abi-install"};
  std::string prefix = work / "prefix";
  std::string root = work / "root";
  Install() {
    const auto install =
        runCommand({"cmake", "--install", qz::test::binaryDir(), "--prefix", prefix},
                   {{"QZKEYWORDS_ROOT", root}, {"DESTDIR", ""}}, "", 240);
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
  }
  std::string kitExecutable() const {
    return root + "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle/Contents/"
                  "MacOS/QZKeywordsKit";
  }
};

TEST(TheInstalledLibraries, ExportOnlyPrefixedAndKnownNamesEachWithItsVersion) {
  const Install install;
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::vector<std::string> files = sharedObjectsBelow(install.prefix + "/lib");
  files.push_back(install.kitExecutable());
  std::set<std::string> names;
  for (const std::string &file : files) {
    names.insert(std::filesystem::path(file).filename());
    SCOPED_TRACE(file);
    const std::vector<Export> exports = dynamicExports(file);
    EXPECT_FALSE(exports.empty());
    std::string version;
    for (const Export &e : exports) {
      if (e.type == 'A') {
        version = e.name;  // the version node itself
        continue;
      }
      EXPECT_NE(e.type, 'u') << e.name << " is a GNU unique symbol: the library could never unload";
      EXPECT_TRUE(mayBeExported(e.name)) << e.name << " (" << demangled(e.name) << ")";
      EXPECT_FALSE(e.version.empty()) << e.name << " has no symbol version";
      EXPECT_EQ(demangled(e.name).find("std::"), std::string::npos) << demangled(e.name);
    }
    EXPECT_FALSE(version.empty()) << "no version node";
  }
  // The two libraries in the public folder, under their ABI version; the
  // private modules in a folder of their own.
  for (const char *expected :
       {"libqzkeywords.so.2.0.0", "libqzplatform.so.2.0.0", "libqzalert-gtk.so",
        "libqzinterop-exiv2.so", "libqzkeywords-kitmatch.so", "QZKeywordsKit"})
    EXPECT_EQ(names.count(expected), 1u) << expected;
  for (const std::string &file : sharedObjectsBelow(install.prefix + "/lib")) {
    const std::string folder = std::filesystem::path(file).parent_path();
    const std::string name = std::filesystem::path(file).filename();
    const bool publicLibrary =
        name.rfind("libqzkeywords.so.", 0) == 0 || name.rfind("libqzplatform.so.", 0) == 0;
    EXPECT_EQ(folder, install.prefix + (publicLibrary ? "/lib" : "/lib/qzkeywords")) << name;
  }
  // Each library's symbols carry its own node.
  for (const auto &[file, node] :
       {std::pair<std::string, std::string>{"/lib/libqzkeywords.so.2", "QZKEYWORDS_2"},
        {"/lib/libqzplatform.so.2", "QZPLATFORM_2"}}) {
    for (const Export &e : dynamicExports(install.prefix + file)) {
      if (e.type != 'A') {
        EXPECT_EQ(e.version, node) << file << ": " << e.name;
      }
    }
  }
}

TEST(TheInstalledPackageFiles, TellTheKitPathItsVariableAndTheCxxStandard) {
  const Install install;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::map<std::string, std::string> env = {
      {"PKG_CONFIG_PATH", install.prefix + "/lib/pkgconfig"}};
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"kitdir", "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle"},
      {"rootenv", "QZKEYWORDS_ROOT"},
      {"cxxstd", "17"}};
  for (const auto &[variable, expected] : variables) {
    const auto asked = runCommand({"pkg-config", "--variable=" + variable, "qzkeywords"}, env);
    EXPECT_EQ(asked.exitCode, 0) << asked.err;
    EXPECT_EQ(asked.out, expected + "\n") << variable;
  }
  const auto version = runCommand({"pkg-config", "--modversion", "qzkeywords"}, env);
  EXPECT_EQ(version.out, std::string(QZKEYWORDS_VERSION_STRING) + "\n");

  // The CMake package: the same facts, and a C++ host of the targets is
  // compiled with C++17 at least.
  const std::string project = install.work.makeDir("cmake-host");
  qz::test::writeFile(
      project + "/CMakeLists.txt",
      "cmake_minimum_required(VERSION 3.25)\nproject(Host CXX)\n"
      "find_package(QZKeywords 2 REQUIRED)\n"
      "message(STATUS \"kit=${QZKeywords_KIT_DIR}|env=${QZKeywords_ROOT_ENV}|"
      "std=${QZKeywords_CXX_STANDARD}\")\n"
      "get_target_property(features QZKeywords::qzkeywords INTERFACE_COMPILE_FEATURES)\n"
      "message(STATUS \"features=${features}\")\n");
  const auto configure = runCommand(
      {"cmake", "-S", project, "-B", project + "/build", "-DCMAKE_PREFIX_PATH=" + install.prefix},
      {}, "", 240);
  ASSERT_EQ(configure.exitCode, 0) << configure.out << configure.err;
  EXPECT_NE(configure.out.find("kit=/Library/Application Support/Orvessa/Imaging/QZ Keywords "
                               "Kit.bundle|env=QZKEYWORDS_ROOT|std=17"),
            std::string::npos)
      << configure.out;
  EXPECT_NE(configure.out.find("features=cxx_std_17"), std::string::npos) << configure.out;
  // The version header is installed with the headers.
  EXPECT_TRUE(std::filesystem::exists(install.prefix + "/include/qzkeywords/QZKeywordsVersion.h"));
}

// A host run with another library that exports CFRelease, NewPtr, ... in
// front of the component: linked before it, or preloaded. Every call of the
// host's and of the component's reaches the component's own functions (the
// other library's end the process).
TEST(AHostWithAnotherLibraryInFront, TagsAndReadsThroughTheComponent) {
  struct Case {
    const char *what;
    std::string host;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"linked before the component", QZ_TEST_HOST_LINKED_FIRST, {}},
      {"preloaded", QZ_TEST_HOST_PLAIN, {{"LD_PRELOAD", QZ_TEST_IMPOSTOR}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work("abi-host");
    QZ_REQUIRE_USER_XATTRS(work.path());
    const std::string photo = work.makeFile("a.jpg", "x");
    const auto ran = runCommand({c.host, photo}, c.env);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    // (The kit reads "Beach;" as "Beach" and the empty keyword after the
    // last ";".)
    EXPECT_EQ(ran.out, "Beach\n\n");
    EXPECT_EQ(qz::test::pythonOutput("import os, sys\n"
                                     "sys.stdout.write(os.getxattr(sys.argv[1], "
                                     "'user.QZKeywords').decode())\n",
                                     {photo}),
              "Beach;");
  }
}

// dlopen, a call that tags a file (the item lock's keeper thread starts),
// dlclose: the library is gone from the process's mappings, its threads
// have ended, and it loads again.
TEST(TheComponent, UnloadsWithDlcloseAfterTaggingAFile) {
  struct Case {
    const char *where;
    // What stays mapped after each dlclose. Calls on the main thread leave
    // libqzplatform mapped while that thread lives: glibc keeps a library
    // whose thread-local objects the thread has yet to destroy.
    std::string mapped;
    // The process's threads then: the probe's own, and the item lock's
    // keeper while libqzplatform stays.
    int threads;
  };
  for (const Case &c : {Case{"thread", "", 1}, Case{"main", "libqzplatform.so", 2}}) {
    SCOPED_TRACE(c.where);
    TempDir work("abi-unload");
    QZ_REQUIRE_USER_XATTRS(work.path());
    const std::string photo = work.makeFile("a.jpg", "x");
    // (The platform layer's process-lifetime objects, the file reference
    // table, the keeper and the constant strings, are never freed; once
    // the library is unmapped a sanitized build's leak check counts them.)
    const auto ran =
        runCommand({QZ_TEST_UNLOAD_PROBE, QZ_TEST_LIBRARY, photo, c.where},
                   {{"QZKEYWORDS_ROOT", work.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    // Nor does a thread of the library outlive it.
    const std::string round =
        "tagged 0\nmapped: " + c.mapped + "\nthreads: " + std::to_string(c.threads) + "\n";
    EXPECT_EQ(ran.out, round + round) << ran.err;
    EXPECT_EQ(qz::test::rawXattr(photo, "user.QZKeywords"), "Beach;Beach;");
  }
}

// A caller of an older, smaller struct than this release's is refused with
// EINVAL, and nothing is written: not the report's bytes, not the file.
TEST(TheGrowableStructs, WithTooSmallASizeAreRefusedAndLeftUntouched) {
  TempDir work("abi-sizes");
  QZ_REQUIRE_USER_XATTRS(work.path());
  const std::string photo = work.makeFile("a.jpg", "x");
  qz::test::setRawXattr(photo, "user.QZKeywords", "Beach;");  // what a walk would find
  const char *folders[] = {work.path().c_str()};
  auto keywords = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(keywords.get(), CFSTR("Beach"));
  bool called = false;

  for (const size_t size : {size_t{0}, sizeof(size_t), sizeof(QZKeywordReport) - 1}) {
    SCOPED_TRACE(size);
    struct ReportCall {
      const char *what;
      std::function<QZKeywordResult(QZKeywordReport *)> call;
    };
    QZKeywordWriteBatch *batch = QZCreateKeywordWriteBatch();
    ASSERT_NE(batch, nullptr);
    const std::vector<ReportCall> reportCalls = {
        {"read",
         [&](QZKeywordReport *r) {
           return QZReadKeywordsFromPlaces(photo.c_str(), kQZKeywordPlaceAttribute, r);
         }},
        {"write",
         [&](QZKeywordReport *r) {
           return QZWriteKeywordsToPlaces(photo.c_str(), kQZKeywordPlaceXDGTags, keywords.get(), 0,
                                          r);
         }},
        {"batch",
         [&](QZKeywordReport *r) {
           return QZAddKeywordWriteToBatch(batch, photo.c_str(), kQZKeywordPlaceXDGTags,
                                           keywords.get(), 0, r);
         }},
    };
    for (const ReportCall &c : reportCalls) {
      SCOPED_TRACE(c.what);
      QZKeywordReport report;
      std::memset(&report, 0xab, sizeof report);
      report.size = size;
      QZKeywordReport before = report;
      errno = 0;
      EXPECT_EQ(c.call(&report), kQZKeywordResultBadArgument);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(std::memcmp(&report, &before, sizeof report), 0) << "the report was written";
      QZReleaseKeywordReport(&report);  // not a filled report: left alone
      EXPECT_EQ(std::memcmp(&report, &before, sizeof report), 0);
    }
    QZCommitKeywordWriteBatch(batch);
    QZReleaseKeywordWriteBatch(batch);
    EXPECT_EQ(qz::test::rawXattr(photo, "user.xdg.tags"), std::nullopt);

    QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
    callbacks.context = &called;
    callbacks.found = [](void *context, const char *, const char *, size_t) {
      *static_cast<bool *>(context) = true;
    };
    callbacks.size = std::min(size, sizeof callbacks - 1);
    errno = 0;
    EXPECT_EQ(QZFileSearchWalk(folders, 1, nullptr, &callbacks, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    QZFileSearchFilter filter = QZMakeFileSearchFilter();
    filter.matches = [](void *, const char *, size_t) -> Boolean { return true; };
    filter.untaggedFound = true;
    errno = 0;
    EXPECT_EQ(QZFileSearchWalkFiltered(folders, 1, &filter, &callbacks, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    callbacks.size = sizeof callbacks;
    filter.size = std::min(size, sizeof filter - 1);
    errno = 0;
    EXPECT_EQ(QZFileSearchWalkFiltered(folders, 1, &filter, &callbacks, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(called) << "a refused walk found something";
  }

  // Sized as this release's structs, the same calls work.
  QZKeywordReport report = QZMakeKeywordReport();
  EXPECT_EQ(
      QZWriteKeywordsToPlaces(photo.c_str(), kQZKeywordPlaceXDGTags, keywords.get(), 0, &report),
      kQZKeywordResultOK);
  EXPECT_EQ(report.size, sizeof report);
  QZReleaseKeywordReport(&report);
  EXPECT_EQ(report.size, sizeof report) << "a released report keeps its size for the next call";
  EXPECT_EQ(qz::test::rawXattr(photo, "user.xdg.tags"), "Beach");
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  callbacks.context = &called;
  callbacks.found = [](void *context, const char *, const char *, size_t) {
    *static_cast<bool *>(context) = true;
  };
  EXPECT_EQ(QZFileSearchWalk(folders, 1, CFSTR("beach"), &callbacks, 1), 0);
  EXPECT_TRUE(called);
}

// The platform layer's parts stand on each other in one order: corefoundation
// at the bottom includes nothing of the parts above it (a quoted include is
// either of its own folder or of corefoundation/); and every public header
// includes the name map first, so a host writing CFRelease calls the
// prefixed symbol whatever it includes.
TEST(ThePlatformLayer, CorefoundationIncludesNothingAboveItAndHeadersMapNamesFirst) {
  namespace fs = std::filesystem;
  const fs::path platform = fs::path(qz::test::sourceDir()) / "platform";
  const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto &entry : fs::directory_iterator(platform / "corefoundation")) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch match;
      if (!std::regex_search(line, match, quoted))
        continue;
      const std::string included = match[1];
      const bool own = included.find('/') == std::string::npos
                           ? fs::exists(platform / "corefoundation" / included) ||
                                 included == "QZPlatformNames.h" ||
                                 included == "qzplatform_export.h"
                           : included.rfind("corefoundation/", 0) == 0;
      EXPECT_TRUE(own) << entry.path().filename().string() << " includes " << included;
    }
  }
  for (const char *part : {"corefoundation", "carbon", "foundation", "appkit"}) {
    for (const auto &entry : fs::directory_iterator(platform / part)) {
      const std::string name = entry.path().filename();
      if (entry.path().extension() != ".h" || name.size() < 4 ||
          name.compare(name.size() - 4, 4, "_p.h") == 0)
        continue;
      std::ifstream in(entry.path());
      std::string line, first;
      while (first.empty() && std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, quoted))
          first = match[1];
      }
      EXPECT_EQ(first, "QZPlatformNames.h") << part << "/" << name;
    }
  }
}

TEST(TheVersion, OfTheLibraryIsTheHeadersAndTheProjects) {
  EXPECT_STREQ(QZKeywordsGetVersion(), QZKEYWORDS_VERSION_STRING);
  EXPECT_STREQ(QZKeywordsGetVersion(), QZ_TEST_PROJECT_VERSION);
  EXPECT_EQ(QZKeywordsGetVersionNumber(), static_cast<unsigned>(QZKEYWORDS_VERSION_NUMBER));
  EXPECT_EQ(QZKEYWORDS_VERSION_NUMBER, QZKEYWORDS_VERSION_MAJOR * 10000 +
                                           QZKEYWORDS_VERSION_MINOR * 100 +
                                           QZKEYWORDS_VERSION_PATCH);
  const std::string string = std::to_string(QZKEYWORDS_VERSION_MAJOR) + "." +
                             std::to_string(QZKEYWORDS_VERSION_MINOR) + "." +
                             std::to_string(QZKEYWORDS_VERSION_PATCH);
  EXPECT_EQ(string, QZKEYWORDS_VERSION_STRING);
  EXPECT_EQ(QZKEYWORDS_VERSION_MAJOR, 2);
}

}  // namespace
