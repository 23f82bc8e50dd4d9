// Bundles built by the test: loading with dlopen, the already-loaded check,
// lookups by name, resources by language, names that would leave the bundle.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "TestSupport.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFURL.h"

namespace qz::test {
namespace {

// entries goes in as raw XML, so callers pass whole key and value elements, already escaped.
std::string infoPlist(const std::string &entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         entries + "</dict></plist>\n";
}

// A bundle folder: Contents/Info.plist with the given entries, and the test
// executable copied to Contents/MacOS/<executable> when that is not empty.
std::string makeBundle(const TempDir &dir, const std::string &name, const std::string &entries,
                       const std::string &executable = "") {
  // Contents/MacOS and Contents/Resources are made even when nothing goes in, so a case can lack
  // just the executable or the localizations. The copy is a new file in the test's own folder,
  // which matters because dlopen recognises a loaded library by its file: bundles of different
  // tests do not count as loaded for one another.
  const std::string root = dir / name;
  std::filesystem::create_directories(root + "/Contents/MacOS");
  std::filesystem::create_directories(root + "/Contents/Resources");
  writeFile(root + "/Contents/Info.plist", infoPlist(entries));
  if (!executable.empty()) {
    std::filesystem::copy_file(QZ_TEST_BUNDLE_EXECUTABLE, root + "/Contents/MacOS/" + executable,
                               std::filesystem::copy_options::overwrite_existing);
  }
  return root;
}

// The result is null when no bundle can be made, as for a missing folder; the caller owns it, and
// the last CFRef to go releases the bundle.
CFRef<CFBundleRef> openBundle(const std::string &path) {
  auto url = adopt(CFURLCreateWithFileSystemPath(nullptr, str(path).get(), kCFURLPOSIXPathStyle,
                                                 true));
  return adopt(CFBundleCreate(nullptr, url.get()));
}

std::string pathOf(CFURLRef url) {
  if (url == nullptr) {
    return "<none>";
  }
  auto path = adopt(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
  return text(path.get());
}

std::vector<std::string> stringsOf(CFArrayRef array) {
  std::vector<std::string> out;
  // The null test comes first in the condition, so a null array reads as an empty list and
  // comparisons cannot tell the two apart.
  for (CFIndex i = 0; array != nullptr && i < CFArrayGetCount(array); ++i) {
    out.push_back(text(CFArrayGetValueAtIndex(array, i)));
  }
  return out;
}

// Sets LANGUAGE for the test and restores it after.
class Languages {
public:
  explicit Languages(const char *languages) {
    // The value is copied because the pointer from getenv may not survive the setenv below.
    if (const char *old = std::getenv("LANGUAGE")) {
      old_ = old;
      had_ = true;
    }
    ::setenv("LANGUAGE", languages, 1);
  }
  ~Languages() {
    // An unset variable and an empty one are different states, hence had_ and not a test of old_.
    if (had_) {
      ::setenv("LANGUAGE", old_.c_str(), 1);
    } else {
      ::unsetenv("LANGUAGE");
    }
  }
  Languages(const Languages &) = delete;
  Languages &operator=(const Languages &) = delete;

private:
  std::string old_;
  bool had_ = false;
};

const char *const kExecutableEntry = "<key>CFBundleExecutable</key><string>TestKit</string>";

// Follows one bundle object through its states: not loaded, loaded, loaded by a second call that
// adds nothing, and unloaded by a single call. The lookup gives null outside the loaded state.
TEST(ABundle, LoadsItsExecutableOnceAndFindsExportedNames) {
  TempDir dir("bundle");
  auto bundle = openBundle(makeBundle(dir, "Kit.bundle", kExecutableEntry, "TestKit"));
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle.get()));
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle.get(), str("QZTestAnswer").get()), nullptr)
      << "a lookup before loading loads nothing";
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle.get()));

  ASSERT_TRUE(CFBundleLoadExecutable(bundle.get()));
  EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle.get()));
  EXPECT_TRUE(CFBundleLoadExecutable(bundle.get())) << "a second load is the same load";
  auto *answer = reinterpret_cast<int (*)()>(
      CFBundleGetFunctionPointerForName(bundle.get(), str("QZTestAnswer").get()));
  auto *twice = reinterpret_cast<int (*)(int)>(
      CFBundleGetFunctionPointerForName(bundle.get(), str("QZTestTwice").get()));
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(twice(21), 42);
  // "malloc" is exported by a library the executable depends on, not by it.
  for (const char *missing : {"NoSuchFunction", "qztestanswer", "QZTestAnswer ", "", "malloc"}) {
    // Names have to match exactly: another case, a trailing space and an empty name all give null.
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle.get(), str(missing).get()), nullptr)
        << "'" << missing << "'";
  }
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle.get(), nullptr), nullptr);

  // One unload gives up the one load: the library leaves the process.
  CFBundleUnloadExecutable(bundle.get());
  // answer and twice point into the library just unloaded and must not be called from here on.
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle.get()));
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle.get(), str("QZTestAnswer").get()), nullptr);
  CFBundleUnloadExecutable(bundle.get());  // nothing to give up: no effect
}

TEST(ABundle, SeesAnExecutableLoadedElsewhereUnderAnyPathAndTakesNoReferenceDoingSo) {
  TempDir dir("loaded");
  const std::string root = makeBundle(dir, "Kit.bundle", kExecutableEntry, "TestKit");
  // The alias gives the same file a second path, so comparing path strings would miss the loaded
  // library.
  const std::string alias = dir / "Alias.bundle";
  ASSERT_EQ(::symlink(root.c_str(), alias.c_str()), 0);

  // The test holds the single reference, taken without any bundle; the one dlclose below has to be
  // enough to remove it.
  void *elsewhere = ::dlopen((root + "/Contents/MacOS/TestKit").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(elsewhere, nullptr) << ::dlerror();
  for (const std::string &path : {root, alias}) {
    auto bundle = openBundle(path);
    ASSERT_TRUE(bundle) << path;
    EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle.get())) << path;
    EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle.get())) << path;
  }
  // Had the checks kept the references RTLD_NOLOAD took, the library would
  // stay loaded now.
  ASSERT_EQ(::dlclose(elsewhere), 0);
  auto bundle = openBundle(root);
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle.get()));
}

TEST(ABundle, ReleasingTheLastReferenceUnloadsWhatItLoaded) {
  TempDir dir("release");
  const std::string root = makeBundle(dir, "Kit.bundle", kExecutableEntry, "TestKit");
  {
    // Locals end in reverse order: observer goes first, having loaded nothing, then loader, whose
    // last release takes the library out.
    auto loader = openBundle(root);
    ASSERT_TRUE(CFBundleLoadExecutable(loader.get()));
    auto observer = openBundle(root);
    EXPECT_TRUE(CFBundleIsExecutableLoaded(observer.get()));
  }
  // The temporary bundle lives to the end of the whole expression, so the pointer from get() is
  // valid during the call.
  EXPECT_FALSE(CFBundleIsExecutableLoaded(openBundle(root).get()));
}

TEST(ABundle, WithoutAUsableExecutableLoadsNothing) {
  TempDir dir("broken");
  const std::string textFile = dir.makeFile("not-a-library", "just text");
  // The last row's "text" is a mark for the loop and not a file name: there the text file is
  // copied in as TestKit after the bundle is made. In every row makeBundle itself is called
  // without an executable.
  const struct {
    const char *name;
    std::string entries;
    std::string executable;
  } cases[] = {
      {"no executable named", "", ""},
      {"the named file missing", kExecutableEntry, ""},
      {"a name leaving the folder", "<key>CFBundleExecutable</key><string>../../x</string>", ""},
      {"the name \"..\"", "<key>CFBundleExecutable</key><string>..</string>", ""},
      {"a name of another type", "<key>CFBundleExecutable</key><integer>3</integer>", ""},
      {"a file that is no library", kExecutableEntry, "text"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = makeBundle(dir, "B" + std::to_string(n++) + ".bundle", c.entries);
    if (c.executable == "text") {
      std::filesystem::copy_file(textFile, root + "/Contents/MacOS/TestKit");
    }
    auto bundle = openBundle(root);
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(CFBundleLoadExecutable(bundle.get()));
    EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle.get()));
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle.get(), str("QZTestAnswer").get()), nullptr);
  }
  // A damaged Info.plist is an empty one.
  const std::string damaged = makeBundle(dir, "Damaged.bundle", "");
  // The good Info.plist is overwritten with cut-off XML; the bundle is still made, but its keys
  // read as null and no executable can be named.
  writeFile(damaged + "/Contents/Info.plist", "<plist><dict><key>");
  auto bundle = openBundle(damaged);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle.get(), str("CFBundleExecutable").get()),
            nullptr);
  EXPECT_FALSE(CFBundleLoadExecutable(bundle.get()));
}

TEST(ABundle, IsMadeOnlyForAFolder) {
  TempDir dir("folders");
  EXPECT_FALSE(openBundle(dir / "missing.bundle"));
  EXPECT_FALSE(openBundle(dir.makeFile("file.bundle", "x")));
  EXPECT_FALSE(adopt(CFBundleCreate(nullptr, nullptr)));
  const std::string root = makeBundle(dir, "Real.bundle",
                                      "<key>CFBundleDevelopmentRegion</key><string>de</string>");
  auto bundle = openBundle(root);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(text(CFBundleGetDevelopmentRegion(bundle.get())), "de");
  auto url = adopt(CFBundleCopyBundleURL(bundle.get()));
  EXPECT_EQ(pathOf(url.get()), root);
  // bundle is still held, so its address cannot be reused: equal pointers could only mean a shared
  // object.
  EXPECT_NE(openBundle(root).get(), bundle.get()) << "every call makes a new object";
}

// A bundle with resources at the top and in three localizations:
//   Resources/Common.tif, de.lproj/Photo.tif, en.lproj/Photo.tif,
//   en.lproj/English.tif, fr.lproj/Only.tif, de.lproj/sub/Deep.tif
class ABundlesResources : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = makeBundle(dir_, "Res.bundle",
                       "<key>CFBundleDevelopmentRegion</key><string>en</string>");
    const std::string resources = root_ + "/Contents/Resources";
    for (const char *file : {"Common.tif", "de.lproj/Photo.tif", "en.lproj/Photo.tif",
                             "en.lproj/English.tif", "fr.lproj/Only.tif", "de.lproj/sub/Deep.tif",
                             "Plain"}) {
      const std::string path = resources + "/" + file;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      writeFile(path, file);
    }
    // Something outside the bundle that a climbing name would reach.
    writeFile(dir_ / "outside.tif", "outside");
    writeFile(root_ + "/Contents/Info.tif", "beside Resources");
  }

  std::string find(const char *name, const char *type, const char *subDir = nullptr) {
    // A new bundle for each call keeps anything an object might remember from an earlier LANGUAGE
    // out of the result.
    auto bundle = openBundle(root_);
    // The strings made by str() are temporaries that last until the call has returned, so passing
    // their get() is enough. A null argument stays null and is not turned into an empty string.
    auto url = adopt(CFBundleCopyResourceURL(bundle.get(), name ? str(name).get() : nullptr,
                                             type ? str(type).get() : nullptr,
                                             subDir ? str(subDir).get() : nullptr));
    if (!url) {
      return "<none>";
    }
    const std::string path = pathOf(url.get());
    // Cuts off the bundle path and the 20 characters of "/Contents/Resources/", leaving for
    // example "de.lproj/Photo.tif".
    return path.substr(root_.size() + std::string("/Contents/Resources/").size());
  }

  TempDir dir_{"resources"};
  std::string root_;
};

TEST_F(ABundlesResources, AreFoundAtTheTopThenByTheUsersLanguagesThenTheDevelopmentRegion) {
  // With "fr:de" the fr folder exists but holds no Photo, so the search goes on to de. "ja" has no
  // folder here and ends at the development region, en. Only.tif lies in fr alone, and a user of
  // de does not get it: a language that is neither asked for nor the region is not a fallback.
  const struct {
    const char *languages;
    const char *name;
    const char *expected;
  } cases[] = {
      {"de", "Photo", "de.lproj/Photo.tif"},
      {"de_DE", "Photo", "de.lproj/Photo.tif"},
      {"fr:de", "Photo", "de.lproj/Photo.tif"},
      {"en:de", "Photo", "en.lproj/Photo.tif"},
      {"", "Photo", "en.lproj/Photo.tif"},
      {"ja", "Photo", "en.lproj/Photo.tif"},
      {"de", "Common", "Common.tif"},
      {"de", "English", "en.lproj/English.tif"},
      {"fr", "Only", "fr.lproj/Only.tif"},
      {"de", "Only", "<none>"},
      {"de", "Missing", "<none>"},
  };
  for (const auto &c : cases) {
    const Languages languages(c.languages);
    EXPECT_EQ(find(c.name, "tif"), c.expected) << "LANGUAGE=" << c.languages << " " << c.name;
  }
  const Languages german("de");
  // A null type and an empty one both mean that the name is complete as it stands, extension
  // included.
  EXPECT_EQ(find("Plain", nullptr), "Plain");
  EXPECT_EQ(find("Plain", ""), "Plain");
  EXPECT_EQ(find("Common.tif", nullptr), "Common.tif");
  // The subfolder is looked for within the language folder, not the other way round.
  EXPECT_EQ(find("Deep", "tif", "sub"), "de.lproj/sub/Deep.tif");
}

TEST_F(ABundlesResources, NeverLeaveTheBundle) {
  const Languages german("de");
  // Several rows aim at files that exist, so their refusal comes from the form of the name and not
  // from absence: "../../../outside" and "../Info" lead to files made in SetUp, "de.lproj/Photo"
  // names a real resource, and "sub/../sub" would come back to the folder holding Deep.tif.
  const struct {
    const char *name;
    const char *type;
    const char *subDir;
  } cases[] = {
      {"../../../outside", "tif", nullptr},
      {"../Info", "tif", nullptr},
      {"de.lproj/Photo", "tif", nullptr},
      {"a/b", "tif", nullptr},
      {".", nullptr, nullptr},
      {"..", nullptr, nullptr},
      {"", "tif", nullptr},
      {"Photo", "tif/../../x", nullptr},
      {"Photo", "/tif", nullptr},
      {"outside", "tif", "../../.."},
      {"Info", "tif", ".."},
      {"Deep", "tif", "sub/../sub"},
      {"Photo", "tif", "/"},
      {nullptr, "tif", nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(find(c.name, c.type, c.subDir), "<none>")
        << (c.name ? c.name : "(null)") << " . " << (c.type ? c.type : "(null)") << " in "
        << (c.subDir ? c.subDir : "(null)");
  }
  // Cut at the NUL this would read "Common", and Common.tif exists; a hit would show that the name
  // was shortened on its way through a C string.
  const UniChar withNul[] = {'C', 'o', 'm', 'm', 'o', 'n', 0, 'x'};
  auto name = adopt(CFStringCreateWithCharacters(nullptr, withNul, 8));
  auto bundle = openBundle(root_);
  EXPECT_FALSE(adopt(CFBundleCopyResourceURL(bundle.get(), name.get(), str("tif").get(), nullptr)));
}

TEST(ABundlesLocalizations, FollowTheUsersLanguagesElseTheDevelopmentRegion) {
  TempDir dir("localizations");
  const std::string root = makeBundle(
      dir, "L.bundle", "<key>CFBundleDevelopmentRegion</key><string>English</string>");
  for (const char *lproj : {"English.lproj", "de.lproj", "pt-BR.lproj", "ja.lproj"}) {
    std::filesystem::create_directories(root + "/Contents/Resources/" + lproj);
  }
  writeFile(root + "/Contents/Resources/fr.lproj", "a file, not a localization");
  auto bundle = openBundle(root);
  auto all = adopt(CFBundleCopyBundleLocalizations(bundle.get()));
  // The list is sorted with capitals first and not in order of creation; the plain file fr.lproj
  // does not count.
  EXPECT_EQ(stringsOf(all.get()), (std::vector<std::string>{"English", "de", "ja", "pt-BR"}));

  // Matching crosses spellings: pt_BR finds pt-BR, de_AT falls back to de, and en in either case
  // finds the folder name English. fr has only a plain file, so it ends at the region.
  const struct {
    const char *languages;
    std::vector<std::string> expected;
  } cases[] = {
      {"pt_BR:en", {"pt-BR", "English"}},
      {"de_AT:ja", {"de", "ja"}},
      {"EN", {"English"}},
      {"fr", {"English"}},
      {"", {"English"}},
  };
  for (const auto &c : cases) {
    const Languages languages(c.languages);
    auto preferred = adopt(QZBundleCopyPreferredLocalizations(bundle.get()));
    EXPECT_EQ(stringsOf(preferred.get()), c.expected) << "LANGUAGE=" << c.languages;
  }

  // The user's order decides, then the offered order: ja comes first though offered last, de and
  // German both answer to de, and fr is dropped.
  const Languages languages("ja:de");
  auto offered = adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const char *name : {"de", "German", "fr", "ja"}) {
    CFArrayAppendValue(offered.get(), str(name).get());
  }
  auto chosen = adopt(CFBundleCopyPreferredLocalizationsFromArray(offered.get()));
  EXPECT_EQ(stringsOf(chosen.get()), (std::vector<std::string>{"ja", "de", "German"}));
  EXPECT_EQ(stringsOf(adopt(CFBundleCopyPreferredLocalizationsFromArray(nullptr)).get()),
            std::vector<std::string>{});

  // No localizations at all: none preferred, whatever the region says.
  auto bare = openBundle(
      makeBundle(dir, "Bare.bundle", "<key>CFBundleDevelopmentRegion</key><string>en</string>"));
  EXPECT_EQ(stringsOf(adopt(QZBundleCopyPreferredLocalizations(bare.get())).get()),
            std::vector<std::string>{});
}

TEST(TheMainBundle, IsTheExecutablesFolderUntilTheHostNamesAnother) {
  TempDir dir("main");
  const std::string executableFolder =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // Get functions lend their result, so it is kept as a plain pointer and not adopted; releasing
  // it here would take away a reference the test does not own.
  CFBundleRef first = CFBundleGetMainBundle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pathOf(adopt(CFBundleCopyBundleURL(first)).get()), executableFolder);
  EXPECT_EQ(CFBundleGetMainBundle(), first);

  // A flat folder: resources and localizations in the folder itself.
  const std::string host = dir.makeDir("host");
  std::filesystem::create_directories(host + "/de.lproj");
  // The literal is split because a hex escape takes as many hex digits as follow: "\x9fen" would
  // read the e as part of the number.
  writeFile(host + "/de.lproj/Localized.strings", "\"Close\" = \"Schlie\xc3\x9f" "en\";");
  // The setting holds for the whole process, so the test has to give it back with the null call at
  // the end.
  QZBundleSetMainBundlePath(str(host).get());
  CFBundleRef named = CFBundleGetMainBundle();
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(pathOf(adopt(CFBundleCopyBundleURL(named)).get()), host);
  {
    const Languages german("de");
    EXPECT_EQ(stringsOf(adopt(QZBundleCopyPreferredLocalizations(named)).get()),
              std::vector<std::string>{"de"});
    auto translated = adopt(CFBundleCopyLocalizedString(named, str("Close").get(), nullptr,
                                                        str("Localized").get()));
    EXPECT_EQ(text(translated.get()), "Schlie\xc3\x9f" "en");
  }
  // The bundle handed out before stays usable.
  EXPECT_EQ(pathOf(adopt(CFBundleCopyBundleURL(first)).get()), executableFolder);
  QZBundleSetMainBundlePath(nullptr);
  EXPECT_EQ(pathOf(adopt(CFBundleCopyBundleURL(CFBundleGetMainBundle())).get()), executableFolder);
}

}  // namespace
}  // namespace qz::test
