// The keyword-list observer as a host's main loop uses it, on a private
// session bus, with the list changed by the keyword tool in other
// processes: its descriptor becomes readable on a change and is quiet again
// once dispatched, each change calls back once, nothing runs on another
// thread, and a bus that goes away is told and keeps the descriptor
// readable. The examples of each main loop are run the same way.
#include "HandlerTestSupport.h"
#include "engine/QZListObserver.h"
#include "foundation/DistributedNotifications.h"

#include <dirent.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qz::handlertest::Child;
using qz::handlertest::HandlerProcess;
using qz::handlertest::Kit;
using qz::test::PrivateSessionBus;

// Long enough for a loaded machine; a test only waits this long when the
// notification it waits for never comes.
constexpr int kPatienceMs = 20000;

struct Release {
  void operator()(QZListObserver *observer) const { QZListObserverRelease(observer); }
};
using ObserverPtr = std::unique_ptr<QZListObserver, Release>;

void countChange(void *context) {
  ++*static_cast<int *>(context);
}

bool readable(int descriptor, int timeoutMs) {
  pollfd watched{descriptor, POLLIN, 0};
  return ::poll(&watched, 1, timeoutMs) == 1 && (watched.revents & POLLIN) != 0;
}

int threadsOfThisProcess() {
  int count = 0;
  DIR *tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    ADD_FAILURE() << "/proc/self/task cannot be read";
    return -1;
  }
  while (const dirent *entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(tasks);
  return count;
}

// A process with a staged kit and a home of its own, on a private bus; the
// list is changed by the keyword tool, another process.
class AListObserver : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::access(qz::test::toolPath().c_str(), X_OK), 0)
        << "qzkeywords is not built: " << qz::test::toolPath();
    ASSERT_TRUE(bus_->ok());
  }

  // Adds keyword to the list with the tool, which announces it once it has
  // been routed by the bus.
  static void changeList(const std::string &keyword) {
    const auto result = qz::test::runCommand({qz::test::toolPath(), "keyword", "add", keyword});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  ObserverPtr observe(int *changes) {
    QZListObserver *observer = nullptr;
    EXPECT_EQ(QZListObserverCreate(countChange, changes, &observer), kQZStatusOK);
    EXPECT_NE(observer, nullptr);
    return ObserverPtr(observer);
  }

  // Dispatches each time the descriptor becomes readable, until `changes`
  // reaches wanted; false when the descriptor stayed quiet meanwhile.
  static bool dispatchUntil(QZListObserver *observer, const int &changes, int wanted) {
    while (changes < wanted) {
      if (!readable(QZListObserverGetDescriptor(observer), kPatienceMs)) {
        return false;
      }
      EXPECT_EQ(QZListObserverDispatch(observer), kQZStatusOK);
    }
    return true;
  }

  HandlerProcess process_{Kit::Staged};
  std::unique_ptr<PrivateSessionBus> bus_ = std::make_unique<PrivateSessionBus>();
};

TEST_F(AListObserver, DescriptorIsReadableOnAChangeAndQuietOnceDispatched) {
  int changes = 0;
  const ObserverPtr observer = observe(&changes);
  ASSERT_TRUE(observer);
  const int descriptor = QZListObserverGetDescriptor(observer.get());
  ASSERT_GE(descriptor, 0);
  EXPECT_FALSE(readable(descriptor, 0));
  // Dispatching when nothing came answers at once and calls nothing.
  EXPECT_EQ(QZListObserverDispatch(observer.get()), kQZStatusOK);
  EXPECT_EQ(changes, 0);

  changeList("Moon");
  ASSERT_TRUE(readable(descriptor, kPatienceMs)) << "no change was heard";
  EXPECT_EQ(QZListObserverDispatch(observer.get()), kQZStatusOK);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(readable(descriptor, 0)) << "the descriptor stayed readable after the dispatch";
  EXPECT_EQ(QZListObserverGetDescriptor(observer.get()), descriptor);

  changeList("Sun");
  ASSERT_TRUE(readable(descriptor, kPatienceMs));
  EXPECT_EQ(QZListObserverDispatch(observer.get()), kQZStatusOK);
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(readable(descriptor, 0));
}

// Changes that arrive together are each called back once, however sd-bus
// reads them in: the descriptor stays readable until every one of them was
// dispatched (none waits unseen in the connection's own queue).
TEST_F(AListObserver, ChangesInARowEachCallBackOnce) {
  int changes = 0;
  const ObserverPtr observer = observe(&changes);
  ASSERT_TRUE(observer);
  for (const char *keyword : {"One", "Two", "Three"}) {
    changeList(keyword);
  }
  ASSERT_TRUE(dispatchUntil(observer.get(), changes, 3))
      << "the descriptor went quiet with changes left: " << changes << " of 3 heard";
  EXPECT_EQ(changes, 3);
  EXPECT_FALSE(readable(QZListObserverGetDescriptor(observer.get()), 0));
  EXPECT_EQ(QZListObserverDispatch(observer.get()), kQZStatusOK);
  EXPECT_EQ(changes, 3);
}

TEST_F(AListObserver, OtherNotificationsAreNotChanges) {
  int changes = 0;
  const ObserverPtr observer = observe(&changes);
  ASSERT_TRUE(observer);
  CFNotificationCenterPostNotification(
      CFNotificationCenterGetDistributedCenter(),
      qz::handlertest::str("QZSomethingElseChangedNotification").get(), nullptr, nullptr, true);
  changeList("Moon");  // posted after the other one: arrives after it
  ASSERT_TRUE(dispatchUntil(observer.get(), changes, 1));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(readable(QZListObserverGetDescriptor(observer.get()), 0));
}

TEST_F(AListObserver, StartsNoThread) {
  const int before = threadsOfThisProcess();
  int changes = 0;
  const ObserverPtr observer = observe(&changes);
  ASSERT_TRUE(observer);
  changeList("Moon");
  ASSERT_TRUE(dispatchUntil(observer.get(), changes, 1));
  EXPECT_EQ(threadsOfThisProcess(), before);
}

TEST_F(AListObserver, BusGoneAnswersNoServiceAndLeavesTheDescriptorReadable) {
  int changes = 0;
  const ObserverPtr observer = observe(&changes);
  ASSERT_TRUE(observer);
  const int descriptor = QZListObserverGetDescriptor(observer.get());
  bus_.reset();  // stops the daemon
  ASSERT_TRUE(readable(descriptor, kPatienceMs)) << "the loss of the bus was not told";
  EXPECT_EQ(QZListObserverDispatch(observer.get()), kQZStatusNoService);
  // Readable for good, so a loop that keeps watching it learns again.
  EXPECT_TRUE(readable(descriptor, 0));
  EXPECT_EQ(QZListObserverDispatch(observer.get()), kQZStatusNoService);
  EXPECT_TRUE(readable(descriptor, 0));
  EXPECT_EQ(changes, 0);
}

TEST_F(AListObserver, ReleasedWithChangesNotYetDispatched) {
  int changes = 0;
  ObserverPtr observer = observe(&changes);
  ASSERT_TRUE(observer);
  changeList("One");
  changeList("Two");
  ASSERT_TRUE(readable(QZListObserverGetDescriptor(observer.get()), kPatienceMs));
  // One change taken in and left in the observer's queue, the rest on the
  // connection: the release frees both (the sanitizer build checks).
  observer.reset();
  EXPECT_EQ(changes, 0);
}

void releaseFromCallback(void *context) {
  auto *observer = static_cast<QZListObserver **>(context);
  QZListObserverRelease(*observer);
  *observer = nullptr;
}

TEST_F(AListObserver, MayBeReleasedByItsOwnCallback) {
  QZListObserver *observer = nullptr;
  ASSERT_EQ(QZListObserverCreate(releaseFromCallback, &observer, &observer), kQZStatusOK);
  const int descriptor = QZListObserverGetDescriptor(observer);
  changeList("One");
  changeList("Two");
  ASSERT_TRUE(readable(descriptor, kPatienceMs));
  QZListObserver *const dispatched = observer;
  // The release waits for the dispatch to end; no second callback after it.
  EXPECT_EQ(QZListObserverDispatch(dispatched), kQZStatusOK);
  EXPECT_EQ(observer, nullptr);
}

// Without a reachable bus (none named, or nothing listening where it is
// named), nothing is made.
TEST(AListObserverWithoutBus, CannotBeMade) {
  qz::test::TempDir scratch("observer-nobus");
  const std::vector<std::string> addresses = {"disabled:", "unix:path=" + (scratch / "no-bus-here"),
                                              ""};
  for (const auto &address : addresses) {
    SCOPED_TRACE("DBUS_SESSION_BUS_ADDRESS=" + address);
    if (address.empty()) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    int changes = 0;
    QZListObserver *observer = reinterpret_cast<QZListObserver *>(&changes);
    EXPECT_EQ(QZListObserverCreate(countChange, &changes, &observer), kQZStatusNoService);
    EXPECT_EQ(observer, nullptr);
  }
}

TEST(AListObserverWithoutBus, RefusesMissingArguments) {
  QZListObserver *observer = reinterpret_cast<QZListObserver *>(&observer);
  EXPECT_EQ(QZListObserverCreate(nullptr, nullptr, &observer), kQZStatusInvalidArgument);
  EXPECT_EQ(observer, nullptr);
  EXPECT_EQ(QZListObserverCreate(countChange, nullptr, nullptr), kQZStatusInvalidArgument);
  EXPECT_EQ(QZListObserverGetDescriptor(nullptr), -1);
  EXPECT_EQ(QZListObserverDispatch(nullptr), kQZStatusInvalidArgument);
  QZListObserverRelease(nullptr);
}

// --- The examples (examples/observer) ----------------------------------------

struct Example {
  const char *name;
  const char *path;
  const char *package;  // what provides its main loop
};

void PrintTo(const Example &example, std::ostream *out) {
  *out << "observer-" << example.name;
}

class AnObserverExample : public AListObserver, public ::testing::WithParamInterface<Example> {};

// Each example, started as a host would start it, hears two changes made
// by other processes and ends by itself.
TEST_P(AnObserverExample, HearsTwoChangesAndEnds) {
  const Example example = GetParam();
  ASSERT_NE(std::string(example.path), "")
      << "observer-" << example.name << " was not built: install " << example.package;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Child child({example.path, "2"});
  const auto first = child.readLine(kPatienceMs);
  ASSERT_EQ(first.value_or("<nothing>"), "listening");
  changeList("One");
  changeList("Two");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(child.readLine(kPatienceMs).value_or("<nothing>"), "the keyword list changed") << i;
  }
  EXPECT_EQ(child.wait(kPatienceMs), 0);
}

// Each example stops with a failure, instead of spinning, when the bus goes.
TEST_P(AnObserverExample, EndsWhenTheBusGoes) {
  const Example example = GetParam();
  ASSERT_NE(std::string(example.path), "")
      << "observer-" << example.name << " was not built: install " << example.package;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Child child({example.path});
  ASSERT_EQ(child.readLine(kPatienceMs).value_or("<nothing>"), "listening");
  bus_.reset();
  EXPECT_EQ(child.wait(kPatienceMs), 1);
}

INSTANTIATE_TEST_SUITE_P(MainLoops, AnObserverExample,
                         ::testing::Values(Example{"poll", QZ_OBSERVER_EXAMPLE_POLL, "libc"},
                                           Example{"glib", QZ_OBSERVER_EXAMPLE_GLIB,
                                                   "libglib2.0-dev"},
                                           Example{"qt", QZ_OBSERVER_EXAMPLE_QT, "qt6-base-dev"}),
                         [](const ::testing::TestParamInfo<Example> &example) {
                           return std::string(example.param.name);
                         });

}  // namespace
