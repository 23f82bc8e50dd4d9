// The change notification as an independent observer process sees it, on a
// private session bus: exactly one for each addition, each removed entry and
// each reset, after the write (the observer reads the file as it arrives),
// none for other writes or for creation, none for a failed write; and no bus
// at all changes no answer and prints nothing.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

#include "HandlerTestSupport.h"
#include "foundation/DistributedNotifications.h"

namespace qz::handlertest {
namespace {

// An observer process subscribed on the bus in force.
class Observer {
public:
  explicit Observer(const std::string &prefsPath)
      : child_({qz::test::python3(), QZ_HANDLER_OBSERVER, prefsPath}) {
    const auto first = child_.readLine(20000);
    ready_ = first && *first == "READY";
    EXPECT_TRUE(ready_) << "the observer did not subscribe: " << first.value_or("<nothing>");
  }
  bool ready() const { return ready_; }
  // The next notification it received, once it has read the file for it
  // (so that the caller's next write cannot be what it read).
  json next() {
    const auto line = child_.readLine(20000);
    if (!line) {
      ADD_FAILURE() << "the observer saw no notification";
      return nullptr;
    }
    return json::parse(*line);
  }
  // Everything it received up to a final stop notification (left out).
  std::vector<json> collect() {
    CFNotificationCenterPostNotification(CFNotificationCenterGetDistributedCenter(),
                                         CFSTR("QZTestObserverStop"), nullptr, nullptr, true);
    std::vector<json> seen;
    while (const auto line = child_.readLine(20000)) {
      json n = json::parse(*line);
      if (n["name"] == "QZTestObserverStop") {
        child_.wait(5000);
        return seen;
      }
      seen.push_back(std::move(n));
    }
    ADD_FAILURE() << "the observer did not see the stop notification";
    return seen;
  }

private:
  Child child_;
  bool ready_ = false;
};

json note(const json &userInfo, const json &listed) {
  return {{"name", "QZKeywordPreferencesChangedNotification"}, {"object", ""},
          {"userInfo", userInfo}, {"listed", listed}};
}

std::vector<std::string> factoryKeywords(QZKeywordHandler &handler) {
  std::vector<std::string> names;
  for (const auto &entry : toJson(handler.defaultKeywords().get())) {
    names.push_back(entry["Keyword"]);
  }
  return names;
}

TEST(KeywordNotifications, ObserverSeesAdditionsRemovalsAndResetsAfterTheirWrites) {
  HandlerProcess process(Kit::Staged);
  qz::test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  Observer observer(process.prefsPath());
  ASSERT_TRUE(observer.ready());

  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();  // posts nothing
  ASSERT_NE(handler, nullptr);
  handler->setKeywords(list({{{"Keyword", "Twin"}}, {{"Keyword", "Other"}}, {{"Keyword", "Twin"}}}).get());
  handler->setVisible_forKeyword(false, str("Other").get());
  // Each posting edit waits for the observer to have read the file, so
  // that what it read is that edit's write, however slow it is to wake.
  std::vector<json> seen;
  ASSERT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("Moon").get(), str("a.moon").get(), true, true, true, nullptr));
  seen.push_back(observer.next());
  ASSERT_FALSE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("MOON").get(), str("a.moon").get(), true, true, true, nullptr));
  ASSERT_TRUE(handler->removeKeyword(str("Twin").get()));
  seen.push_back(observer.next());
  seen.push_back(observer.next());
  ASSERT_FALSE(handler->removeKeyword(str("Nothing").get()));
  handler->restoreFactoryDefaults();
  seen.push_back(observer.next());
  const std::vector<std::string> factory = factoryKeywords(*handler);

  // Nothing more: not for the failed addition, the removal of nothing, the
  // plain writes or the creation.
  for (json &more : observer.collect()) {
    seen.push_back(std::move(more));
  }
  const std::vector<json> expected = {
      note({{"Added", "Moon"}}, {"Twin", "Other", "Twin", "Moon"}),
      note({{"Removed", "Twin"}}, {"Other", "Moon"}),
      note({{"Removed", "Twin"}}, {"Other", "Moon"}),
      note({{"Reset", true}}, factory),
  };
  EXPECT_EQ(json(seen).dump(1), json(expected).dump(1));
}

TEST(KeywordNotifications, FailedWritesPostNothing) {
  HandlerProcess process(Kit::Staged);
  qz::test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(handler->isKeywordPresent(str("Family").get()));
  const auto before = fileBytes(process.prefsPath());
  Observer observer(process.prefsPath());
  ASSERT_TRUE(observer.ready());

  const std::string folder = process.home() + "/Library/Preferences";
  const int rc = qz::test::runInChild(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          return 77;
        }
        int failures = 0;
        failures += handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
            str("Moon").get(), str("a.moon").get(), true, true, true, nullptr);
        failures += handler->removeKeyword(str("Family").get());
        handler->restoreFactoryDefaults();
        return failures;
      },
      false);
  if (rc == 77) {
    GTEST_SKIP() << "this machine allows no private read-only mount";
  }
  EXPECT_EQ(rc, 0) << "an edit answered success without its write";
  EXPECT_EQ(observer.collect(), std::vector<json>{});
  EXPECT_EQ(fileBytes(process.prefsPath()), before);
}

TEST(KeywordNotifications, WithoutASessionBusEverythingWorksAndNothingIsPrinted) {
  HandlerProcess process(Kit::Staged);
  ASSERT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "disabled:");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  const bool added = handler != nullptr &&
                     handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
                         str("Moon").get(), str("a.moon").get(), true, true, true, nullptr);
  const bool removed = handler != nullptr && handler->removeKeyword(str("Family").get());
  if (handler != nullptr) {
    handler->restoreFactoryDefaults();
    handler->notifyKeywordListChange(nullptr);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(added);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(handler->isKeywordPresent(str("Family").get())) << "the reset did not write";
  EXPECT_FALSE(handler->isKeywordPresent(str("Moon").get()));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace qz::handlertest
