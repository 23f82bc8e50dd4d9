// The user's languages, the home folder, path joining and the fixed system
// paths under their root.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "TestSupport.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/Languages.h"
#include "foundation/Paths.h"

namespace qz::test {
namespace {

// Sets (or, for nullopt, unsets) environment variables for one scope.
using Values = std::map<std::string, std::optional<std::string>>;

// The constructor saves and changes, the destructor puts back, so an early return from a failed
// ASSERT restores the variables as well. They belong to the whole process, so nested scopes must
// end in reverse order.
class Environment {
public:
  explicit Environment(const Values &values) {
    for (const auto &[name, value] : values) {
      const char *old = std::getenv(name.c_str());
      // The old value is copied before the change because getenv's pointer may not survive setenv.
      // nullopt records that the variable was unset, which differs from being set to an empty
      // string.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~Environment() {
    for (const auto &[name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, possibly after another scope has
  // changed them.
  Environment(const Environment &) = delete;
  Environment &operator=(const Environment &) = delete;

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A null array gives an empty vector, so a caller who cares about the difference has to check for
// null first.
std::vector<std::string> stringsOf(CFArrayRef array) {
  std::vector<std::string> out;
  for (CFIndex i = 0; array != nullptr && i < CFArrayGetCount(array); ++i) {
    out.push_back(text(CFArrayGetValueAtIndex(array, i)));
  }
  return out;
}

TEST(TheUsersLanguages, ComeFromLanguageThenTheFirstLocaleSet) {
  using V = std::optional<std::string>;
  // In each row {} leaves a variable unset and V("") sets it to empty; both must be passed over.
  // For "de:de_AT::de" with LANG de_DE the result is de, de_AT, de_DE: the empty item is skipped,
  // and a language already listed, here the plain de behind each region, is not repeated.
  const struct {
    V language, all, messages, lang;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}, {}, V("de_DE.UTF-8"), {"de_DE", "de"}},
      {{}, {}, {}, V("C.UTF-8"), {}},
      {{}, {}, {}, V("POSIX"), {}},
      {{}, {}, {}, V("C"), {}},
      {{}, {}, {}, {}, {}},
      {{}, {}, {}, V("sr_RS.UTF-8@latin"), {"sr_RS", "sr"}},
      {{}, {}, {}, V("fr"), {"fr"}},
      {{}, V("ja_JP.UTF-8"), V("de_DE.UTF-8"), V("fr_FR.UTF-8"), {"ja_JP", "ja"}},
      {{}, V(""), V("de_DE.UTF-8"), V("fr_FR.UTF-8"), {"de_DE", "de"}},
      {{}, V(""), V(""), V("fr_FR.UTF-8"), {"fr_FR", "fr"}},
      {V("pt_BR:fr"), {}, {}, V("de_DE.UTF-8"), {"pt_BR", "pt", "fr", "de_DE", "de"}},
      {V("de:de_AT::de"), {}, {}, V("de_DE.UTF-8"), {"de", "de_AT", "de_DE"}},
      {V("en"), {}, {}, V("C.UTF-8"), {"en"}},
      {V(""), {}, {}, V("es_ES.UTF-8"), {"es_ES", "es"}},
  };
  for (const auto &c : cases) {
    // All four variables are given in each row, so the languages of the machine running the test
    // cannot slip in.
    const Environment environment(
        Values{{"LANGUAGE", c.language}, {"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}});
    auto languages = adopt(QZCopyUserLanguages());
    // Having no language, as with LANG=C, must give an empty array and not null. stringsOf would
    // hide that difference.
    ASSERT_TRUE(languages);
    EXPECT_EQ(stringsOf(languages.get()), c.expected)
        << "LANGUAGE=" << c.language.value_or("(unset)") << " LC_ALL=" << c.all.value_or("(unset)")
        << " LC_MESSAGES=" << c.messages.value_or("(unset)") << " LANG=" << c.lang.value_or("(unset)");
  }
}

TEST(TheHomeFolder, IsHomeElseThePasswordDatabasesEntry) {
  {
    const Environment environment(Values{{"HOME", "/some/where"}});
    EXPECT_EQ(text(adopt(QZCopyHomeDirectory()).get()), "/some/where");
  }
  const passwd *entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // The directory is copied out because getpwuid's record may be overwritten by a later lookup,
  // including one made inside the calls below.
  const std::string fromDatabase = entry->pw_dir;
  // An empty HOME must fall back to the password database just as an unset one does.
  for (const std::optional<std::string> &home : {std::optional<std::string>(""),
                                                 std::optional<std::string>()}) {
    const Environment environment(Values{{"HOME", home}});
    EXPECT_EQ(text(adopt(QZCopyHomeDirectory()).get()), fromDatabase)
        << "HOME " << (home ? "empty" : "unset");
  }
}

TEST(APathComponent, IsAppendedWithExactlyOneSlash) {
  // Slashes at the joint shrink to one, so "/home/u//" and "/Library" give "/home/u/Library". An
  // empty base adds no slash, and an empty component strips the trailing one, except that "/"
  // stays "/".
  const struct {
    const char *base;
    const char *component;
    const char *expected;
  } cases[] = {
      {"/home/u", "Library/Preferences/x.plist", "/home/u/Library/Preferences/x.plist"},
      {"/home/u/", "Library", "/home/u/Library"},
      {"/home/u//", "/Library", "/home/u/Library"},
      {"/", "Library", "/Library"},
      {"/", "/Library", "/Library"},
      {"", "Library", "Library"},
      {"", "/Library", "/Library"},
      {"/home/u/", "", "/home/u"},
      {"/", "", "/"},
      {"relative", "b", "relative/b"},
  };
  for (const auto &c : cases) {
    auto joined = adopt(QZStringCreateByAppendingPathComponent(str(c.base).get(),
                                                               str(c.component).get()));
    EXPECT_EQ(text(joined.get()), c.expected) << "'" << c.base << "' + '" << c.component << "'";
  }
  EXPECT_FALSE(adopt(QZStringCreateByAppendingPathComponent(nullptr, str("a").get())));
  EXPECT_FALSE(adopt(QZStringCreateByAppendingPathComponent(str("a").get(), nullptr)));
}

TEST(TheSystemRoot, IsTheHostsThenTheEnvironmentsThenSlash) {
  const std::string kit = "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle";
  auto fixed = [](const std::string &path) {
    return text(adopt(QZCopyFixedSystemPath(str(path).get())).get());
  };
  {
    const Environment environment(Values{{"QZKEYWORDS_ROOT", std::nullopt}});
    EXPECT_EQ(text(adopt(QZCopySystemRoot()).get()), "/");
    EXPECT_EQ(fixed("/Library/x"), "/Library/x");
    EXPECT_EQ(text(adopt(QZCopyKitBundlePath()).get()), kit);
  }
  {
    // An empty variable counts as unset, so the root is "/" and not an empty string.
    const Environment environment(Values{{"QZKEYWORDS_ROOT", ""}});
    EXPECT_EQ(text(adopt(QZCopySystemRoot()).get()), "/");
  }
  {
    // The trailing slash is dropped from the root; otherwise the path below would come out as
    // "/staged/root//Library/x".
    const Environment environment(Values{{"QZKEYWORDS_ROOT", "/staged/root/"}});
    EXPECT_EQ(text(adopt(QZCopySystemRoot()).get()), "/staged/root");
    EXPECT_EQ(fixed("/Library/x"), "/staged/root/Library/x");
    EXPECT_EQ(text(adopt(QZCopyKitBundlePath()).get()), "/staged/root" + kit);

    // The environment still names /staged/root here, so these two checks show that the root set by
    // the host wins.
    QZSetSystemRoot(str("/host/root").get());
    EXPECT_EQ(text(adopt(QZCopySystemRoot()).get()), "/host/root");
    EXPECT_EQ(text(adopt(QZCopyKitBundlePath()).get()), "/host/root" + kit);
    // Null withdraws the host's root and lets the environment's show again. Environment does not
    // undo this setting, so it has to be cleared before the test ends.
    QZSetSystemRoot(nullptr);
    EXPECT_EQ(text(adopt(QZCopySystemRoot()).get()), "/staged/root");
  }
  EXPECT_FALSE(adopt(QZCopyFixedSystemPath(nullptr)));
}

}  // namespace
}  // namespace qz::test
