// find and used counts over a small real tree whose attributes are written
// with the setxattr system call; what is expected is read off the fixture,
// not from the engine.
#include "TestSupport.h"
#include "engine/QZEngine.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The fixture stores its values under this name with raw calls, so a find can match only if the
// engine reads the same attribute.
constexpr const char *kAttribute = "user.QZKeywords";

// googletest builds a new object of this class for each test, so a test may add files to the tree
// without disturbing the others. With the root counted, SetUp leaves twelve items: nine files and
// three folders.
class AWalk : public ::testing::Test {
protected:
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(tree_.path());
    tree_.makeDir("sub");
    tree_.makeDir("sub/deeper");
    const std::map<std::string, std::string> values = {
        {"a", "Beach;Sun;"},
        {"b", "beach;"},
        {"c", "Stra\xC3\x9F"
              "e;"},  // Straße
        {"sub/d", "STRASSE;sun;"},
        {"sub/e", "Sun;SUN;"},             // one item, one keyword
        {"sub/f", "Cafe\xCC\x81;"},        // Café decomposed
        {"sub/deeper/g", "Caf\xC3\xA9;"},  // Café composed
        {"sub/deeper", "Beach;"},          // a folder carries keywords too
    };
    for (const auto &[name, value] : values) {
      // sub/deeper is in the map to get its value, but it already exists as a folder and must not
      // be made as a file.
      if (name != "sub/deeper") {
        tree_.makeFile(name);
      }
      qz::test::setRawXattr(tree_ / name, kAttribute, value);
    }
    tree_.makeFile("plain");
    tree_.makeFile("bad");
    // The byte FF occurs nowhere in UTF-8. Beach in front of it is well formed, so a reader that
    // took the pieces one by one would wrongly find this file.
    qz::test::setRawXattr(tree_ / "bad", kAttribute, "Beach;\xFF;");
  }

  // Sets and maps make the comparison independent of the order in which the walk meets the items.
  // failures and errors grow together: errors[i] belongs to failures[i].
  struct Found {
    std::set<std::string> names;
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, QZStatus>> failures;
    std::vector<int> errors;
  };

  // Cuts the root and the slash after it, so a root of 6 characters drops 7 and leaves "sub/d".
  // The root has nothing behind it to cut and becomes ".". The path must lie at or below the root.
  std::string relative(const char *path) const {
    const std::string p = path;
    return p == tree_.path() ? "." : p.substr(tree_.path().size() + 1);
  }

  // Runs one query over the whole tree and returns what both callbacks heard. A null text asks for
  // the untagged items. It uses EXPECT throughout because ASSERT cannot be used in a function that
  // returns a value.
  Found find(const char *text, const QZRunOptions *options = nullptr,
             QZStatus expected = kQZStatusOK) {
    QZQuery *query = nullptr;
    if (text == nullptr) {
      EXPECT_EQ(QZQueryCreateUntagged(&query), kQZStatusOK);
    } else {
      EXPECT_EQ(QZQueryCreate(text, &query, nullptr), kQZStatusOK) << text;
    }
    // The callbacks are plain C function pointers and can capture nothing, so the fixture, needed
    // for relative(), and the collected results travel through the context pointer.
    struct Context {
      AWalk *self;
      Found found;
    } context{this, {}};
    const char *roots[] = {tree_.path().c_str()};
    EXPECT_EQ(QZFind(
                  roots, 1, query, options,
                  [](void *c, const char *path, const char *value, size_t length) {
                    // Nothing locks these containers. The collecting relies on the engine calling
                    // back one at a time, also when the options ask for two threads.
                    auto &ctx = *static_cast<Context *>(c);
                    const std::string name = ctx.self->relative(path);
                    ctx.found.names.insert(name);
                    // Built from pointer and length, so the bytes are taken exactly as handed over
                    // and outlive the callback.
                    ctx.found.values[name] = std::string(value, length);
                  },
                  [](void *c, const char *path, QZStatus status, int errorNumber) {
                    auto &ctx = *static_cast<Context *>(c);
                    ctx.found.failures.emplace_back(ctx.self->relative(path), status);
                    ctx.found.errors.push_back(errorNumber);
                  },
                  &context),
              expected)
        << (text ? text : "untagged");
    QZQueryRelease(query);
    return context.found;
  }

  qz::test::TempDir tree_{"engine-walk"};
};

TEST_F(AWalk, FindsTheItemsEachQueryMeansBelowEveryFolder) {
  // The expected names follow from the values in SetUp. "sun and not beach" drops a, which has
  // both, and keeps sub/d and sub/e. "strasse" finds Straße because case folding turns ß into ss.
  // The last query excludes the four keywords that occur in the tree and so must equal the
  // untagged one; bad appears in neither, as it has a value, though an unreadable one.
  const struct {
    const char *query;  // null: the untagged query
    std::set<std::string> names;
  } cases[] = {
      {"beach", {"a", "b", "sub/deeper"}},
      {"sun and not beach", {"sub/d", "sub/e"}},
      {"strasse", {"c", "sub/d"}},
      {"Caf\xC3\xA9", {"sub/f", "sub/deeper/g"}},
      {"beach or sun", {"a", "b", "sub/d", "sub/e", "sub/deeper"}},
      {"nothing", {}},
      {nullptr, {".", "sub", "plain"}},
      {"not beach and not sun and not strasse and not caf\xC3\xA9", {".", "sub", "plain"}},
  };
  for (const auto &c : cases) {
    const Found found = find(c.query);
    EXPECT_EQ(found.names, c.names) << (c.query ? c.query : "untagged");
    // bad's value is not UTF-8: reported, never found.
    ASSERT_EQ(found.failures.size(), 1U);
    // Index 0 exists here because the assertion on the size ends the test otherwise.
    EXPECT_EQ(found.failures[0], std::make_pair(std::string("bad"), kQZStatusInvalidKeyword));
    EXPECT_EQ(found.errors[0], EILSEQ);
  }
  // The value handed over is the stored one, as it is.
  const Found found = find("caf\xC3\xA9");
  EXPECT_EQ(found.values.at("sub/f"), "Cafe\xCC\x81;");
  EXPECT_EQ(found.values.at("sub/deeper/g"), "Caf\xC3\xA9;");
}

// The missing root comes first, so finding anything shows that the walk went on to the second. The
// call still returns OK: an unreadable root is told through the callback, not through the status.
// Of the items with Beach only sub/deeper lies below sub.
TEST_F(AWalk, ReportsRootsThatCannotBeReadAndWalksTheOthers) {
  QZQuery *query = nullptr;
  ASSERT_EQ(QZQueryCreate("beach", &query, nullptr), kQZStatusOK);
  const std::string missing = tree_ / "missing";
  const std::string sub = tree_ / "sub";
  const char *roots[] = {missing.c_str(), sub.c_str()};
  std::vector<std::string> found;
  std::vector<std::pair<std::string, QZStatus>> failed;
  struct Context {
    std::vector<std::string> *found;
    std::vector<std::pair<std::string, QZStatus>> *failed;
  } context{&found, &failed};
  EXPECT_EQ(QZFind(
                roots, 2, query, nullptr,
                [](void *c, const char *path, const char *, size_t) {
                  static_cast<Context *>(c)->found->push_back(path);
                },
                [](void *c, const char *path, QZStatus status, int) {
                  static_cast<Context *>(c)->failed->emplace_back(path, status);
                },
                &context),
            kQZStatusOK);
  QZQueryRelease(query);
  EXPECT_EQ(found, std::vector<std::string>{tree_ / "sub/deeper"});
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, QZStatus>>{{missing, kQZStatusNotFound}}));
}

TEST_F(AWalk, ReportsProgressAndStopsWhenCancelled) {
  // Enough files that a cancelled walk has something left to skip.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "many" + std::to_string(i);
    tree_.makeFile(name);
    qz::test::setRawXattr(tree_ / name, kAttribute, "Beach;");
  }
  struct Watch {
    size_t calls = 0;
    size_t last = 0;
    bool decreasing = false;
    bool stop = false;
    size_t asked = 0;
  } watch;
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;
  options.threads = 2;
  options.context = &watch;
  options.progress = [](void *c, size_t done, size_t total) {
    auto &w = *static_cast<Watch *>(c);
    // Once set, the flag stays set. A total other than 0 sets it too, since a find is expected to
    // give no total while it walks.
    w.decreasing = w.decreasing || done < w.last || total != 0;
    w.last = done;
    ++w.calls;
  };
  options.cancelled = [](void *c) {
    auto &w = *static_cast<Watch *>(c);
    ++w.asked;
    return w.stop;
  };
  const Found all = find("beach", &options);
  // The 300 new files and a, b and sub/deeper.
  EXPECT_EQ(all.names.size(), 303U);
  EXPECT_GT(watch.calls, 0U);
  EXPECT_GT(watch.asked, 0U);
  EXPECT_FALSE(watch.decreasing);
  // The tree now holds 312 items, the 300 new ones and the twelve of the fixture, so the bound
  // leaves a little room above the true number.
  EXPECT_LE(watch.last, 315U);

  // Assigned in place, so options.context still points at the right object for the second run.
  watch = Watch{};
  watch.stop = true;
  const Found stopped = find("beach", &options, kQZStatusCancelled);
  // Some items may be found before the first question is asked, so the test demands fewer than
  // all, not none.
  EXPECT_LT(stopped.names.size(), 303U);
}

TEST_F(AWalk, CountsEachKeywordOncePerItemInItsMostUsedSpelling) {
  QZKeywordCount *counts = nullptr;
  size_t length = 0;
  const char *roots[] = {tree_.path().c_str()};
  std::vector<std::string> failed;
  ASSERT_EQ(QZCountKeywords(
                roots, 1, nullptr,
                [](void *c, const char *path, QZStatus, int) {
                  static_cast<std::vector<std::string> *>(c)->push_back(path);
                },
                &failed, &counts, &length),
            kQZStatusOK);
  // The rows are copied out because the release below ends the life of the keyword strings.
  std::vector<std::pair<std::string, size_t>> rows;
  for (size_t i = 0; i < length; ++i) {
    rows.emplace_back(counts[i].keyword, counts[i].items);
  }
  QZKeywordCountsRelease(counts, length);
  // Most used first, then by keyword; each in the spelling most items
  // have, the composed form first among equals (Café), then byte order
  // (STRASSE before Straße).
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"Beach", 3}, {"Sun", 3}, {"Caf\xC3\xA9", 2}, {"STRASSE", 2}};
  // Beach is on a, b and sub/deeper. Sun is on a, sub/d and sub/e, where Sun and SUN on one file
  // count once; the spelling Sun wins with two items against one each for sun and SUN.
  EXPECT_EQ(rows, expected);
  // bad adds nothing to the counts, not even its well-formed Beach, which would have made that row
  // 4.
  EXPECT_EQ(failed, std::vector<std::string>{tree_ / "bad"});
}

TEST_F(AWalk, CountsWhatItMetBeforeItWasCancelled) {
  for (int i = 0; i < 300; ++i) {
    const std::string name = "many" + std::to_string(i);
    tree_.makeFile(name);
    qz::test::setRawXattr(tree_ / name, kAttribute, "Many;");
  }
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;
  options.threads = 2;
  // Says stop from the first question on, yet the run must hand back what it had counted by then.
  options.cancelled = [](void *) { return true; };
  QZKeywordCount *counts = nullptr;
  size_t length = 0;
  const char *roots[] = {tree_.path().c_str()};
  ASSERT_EQ(QZCountKeywords(roots, 1, &options, nullptr, nullptr, &counts, &length),
            kQZStatusCancelled);
  // Stays 0 if the walk stopped before it met any of the new files, which is a valid outcome.
  size_t many = 0;
  for (size_t i = 0; i < length; ++i) {
    if (std::string(counts[i].keyword) == "Many") {
      many = counts[i].items;
    }
  }
  // The counts belong to the caller after a cancelled run as well and are released the same way.
  QZKeywordCountsRelease(counts, length);
  EXPECT_GT(length, 0U);
  EXPECT_LT(many, 300U);
}

TEST_F(AWalk, RefusesMissingArguments) {
  QZQuery *query = nullptr;
  ASSERT_EQ(QZQueryCreate("beach", &query, nullptr), kQZStatusOK);
  const char *roots[] = {tree_.path().c_str()};
  const char *nullRoot[] = {nullptr};
  QZRunOptions old = QZ_INIT_RUN_OPTIONS;
  // Claims room for a single size_t, less than the options need, so the engine must refuse the
  // struct.
  old.size = sizeof(size_t);
  EXPECT_EQ(QZFind(nullptr, 1, query, nullptr, nullptr, nullptr, nullptr),
            kQZStatusInvalidArgument);
  EXPECT_EQ(QZFind(roots, 0, query, nullptr, nullptr, nullptr, nullptr), kQZStatusInvalidArgument);
  EXPECT_EQ(QZFind(nullRoot, 1, query, nullptr, nullptr, nullptr, nullptr),
            kQZStatusInvalidArgument);
  EXPECT_EQ(QZFind(roots, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
            kQZStatusInvalidArgument);
  EXPECT_EQ(QZFind(roots, 1, query, &old, nullptr, nullptr, nullptr), kQZStatusInvalidArgument);
  // No callbacks at all: the walk still runs.
  EXPECT_EQ(QZFind(roots, 1, query, nullptr, nullptr, nullptr, nullptr), kQZStatusOK);
  QZQueryRelease(query);
  QZKeywordCount *counts = nullptr;
  // An odd start value: it must still be there after both refused calls, which shows that they did
  // not write their output.
  size_t length = 7;
  EXPECT_EQ(QZCountKeywords(roots, 1, nullptr, nullptr, nullptr, nullptr, &length),
            kQZStatusInvalidArgument);
  EXPECT_EQ(QZCountKeywords(nullRoot, 1, nullptr, nullptr, nullptr, &counts, &length),
            kQZStatusInvalidArgument);
  EXPECT_EQ(length, 7U);
  // A null list must be accepted whatever the count says; reading any of the three claimed entries
  // would crash.
  QZKeywordCountsRelease(nullptr, 3);
}

}  // namespace
