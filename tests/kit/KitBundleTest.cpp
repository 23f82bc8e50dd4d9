// The staged kit bundle: its Info.plist, an executable that exports the
// entry points by name and shares the process's one platform library, and
// its installation at the fixed path.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "KitFixture.h"

namespace qz::test {
namespace {

// Starts with a slash, so it is appended directly to a root that has no trailing one.
constexpr char kFixedPath[] = "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle";

// A key of an Info.plist as Python's plistlib reads it.
std::string plistValue(const std::string &plist, const std::string &key) {
  // A missing key prints "<missing>" instead of failing, and end='' suppresses the newline so that
  // callers can compare the output exactly.
  const auto r = runCommand({python3(), "-c",
                             "import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))"
                             ".get(sys.argv[2], '<missing>'), end='')",
                             plist, key});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Takes the file name from the bundle's own plist. Without that key the path ends in "<missing>",
// and the callers' checks for a regular file fail on it.
std::string executableOf(const std::string &bundle) {
  return bundle + "/Contents/MacOS/" + plistValue(bundle + "/Contents/Info.plist", "CFBundleExecutable");
}

TEST(AKitBundle, InfoPlistNamesItsExecutable) {
  const std::string plist = stagedKit() + "/Contents/Info.plist";
  ASSERT_TRUE(std::filesystem::is_regular_file(plist)) << plist;
  EXPECT_EQ(plistValue(plist, "CFBundleIdentifier"), "com.orvessa.qzkeywordskit");
  EXPECT_EQ(plistValue(plist, "CFBundleDevelopmentRegion"), "en");
  EXPECT_EQ(plistValue(plist, "CFBundleName"), "QZ Keywords Kit");
  EXPECT_TRUE(std::filesystem::is_regular_file(executableOf(stagedKit())));
  EXPECT_EQ(stagedKit(), stagingRoot() + kFixedPath);
}

int countPlatformLibraries() {
  int count = 0;
  // The callback is a C function pointer, so the lambda captures nothing and reaches the counter
  // through the data argument. Returning 0 continues the walk; any other value would end it early.
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        // Matches part of the path, so the folder and a version suffix after ".so" do not matter.
        if (std::strstr(info->dlpi_name, "libqzplatform.so") != nullptr) {
          ++*static_cast<int *>(data);
        }
        return 0;
      },
      &count);
  return count;
}

class AKitExecutable : public KitTest {};

TEST_F(AKitExecutable, ExportsTheEntryPointsAndSharesThePlatform) {
  const std::string executable = executableOf(stagedKit());
  // RTLD_NOW resolves every function reference at load time, so a missing one fails here and not
  // at a later call. RTLD_LOCAL keeps the kit's symbols out of global lookup, which forces the
  // test to go through the handle.
  void *kit = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(kit, nullptr) << ::dlerror();
  for (const char *name : {"AddKeywordToFile", "RemoveKeywordFromFile", "GetKeywordsForFile",
                           "MarkAsFavorite", "UnmarkAsFavorite", "IsFavorite", "HasKeyword",
                           "GetCStringFromCFString", "GetPathOfFSRef", "AddKeywordToXAttr",
                           "RemoveKeywordFromXAttr", "GetKeywordsFromXAttr"}) {
    // Lookup through a handle also searches the libraries the object depends on, so a non-null
    // result alone does not prove that the kit defines the name. The dladdr check below finds the
    // object that holds the address; canonical paths keep links and different spellings from
    // mattering.
    void *symbol = ::dlsym(kit, name);
    EXPECT_NE(symbol, nullptr) << name;
    Dl_info info{};
    if (symbol != nullptr && ::dladdr(symbol, &info) != 0) {
      EXPECT_EQ(std::filesystem::canonical(info.dli_fname), std::filesystem::canonical(executable))
          << name << " comes from elsewhere";
    }
  }
  EXPECT_EQ(::dlsym(kit, "GetDefaultKeywords"), nullptr);
  // The count is 1 when the test and the kit use the same loaded library. A second copy would have
  // its own static data, and a reference made by the test would mean nothing to the kit.
  EXPECT_EQ(countPlatformLibraries(), 1) << "the kit brought a platform library of its own";

  // A reference made here resolves inside the kit: one table of references.
  const std::string path = file("photo.jpg", "Beach;");
  const FSRef ref = refFor(path);
  const auto add = reinterpret_cast<AddKeywordToFileProcPtr>(::dlsym(kit, "AddKeywordToFile"));
  const auto has = reinterpret_cast<HasKeywordProcPtr>(::dlsym(kit, "HasKeyword"));
  ASSERT_NE(add, nullptr);
  ASSERT_NE(has, nullptr);
  EXPECT_EQ(add(ref, CFSTR("Sun")), 0);
  EXPECT_EQ(stored(path), "Beach;Sun;");
  EXPECT_TRUE(has(ref, CFSTR("sun")));
  ::dlclose(kit);
}

TEST(AKitInstallation, PutsTheBundleAtTheFixedPathUnderTheRoot) {
  const TempDir dest("kit-install");
  const struct {
    const char *name;
    std::string root;
  } cases[] = {{"plain", ""}, {"relocated", "/opt/qzroot/"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as a folder name, so the two installations cannot see each other's
    // files.
    const std::string destdir = dest / c.name;
    const auto r = runCommand({"cmake", "--install", binaryDir(), "--component", "kit_bundle",
                               "--prefix", "/usr/local"},
                              {{"DESTDIR", destdir}, {"QZKEYWORDS_ROOT", c.root}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string root = c.root;
    // Turns "/opt/qzroot/" into "/opt/qzroot", so the path below reads
    // <dest>/relocated/opt/qzroot/Library/... with one slash at the join. An empty root stays
    // empty.
    while (!root.empty() && root.back() == '/') {
      root.pop_back();
    }
    const std::string bundle = destdir + root + kFixedPath;
    const std::string executable = executableOf(bundle);
    ASSERT_TRUE(std::filesystem::is_regular_file(executable)) << executable;
    struct stat st {};
    ASSERT_EQ(::stat(executable.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0U);
    const auto elf = runCommand({"readelf", "-d", executable});
    // readelf prints a run path in square brackets. The opening bracket in the search text
    // requires /usr/local/lib to come first in it, so the path follows the install prefix and not
    // the DESTDIR staging folder.
    EXPECT_NE(elf.out.find("[/usr/local/lib"), std::string::npos)
        << "the installed kit does not find the installed platform library:\n"
        << elf.out;
  }
}

}  // namespace
}  // namespace qz::test
