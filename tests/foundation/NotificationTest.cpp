// Distributed notifications on a private session bus, received by an
// independent observer process (python3-dbus) and by the layer's observer;
// and no bus at all, or a bus that never answers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestUtil.h"
#include "TestSupport.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFDate.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "foundation/DistributedNotifications.h"

namespace qz::test {
namespace {

using Any = CFRef<CFTypeRef>;
// Shared by the tests here as the name to watch for. PythonObserver puts it between single quotes
// on a shell command line, so it must not contain one itself.
const char *const kName = "QZKeywordPreferencesChangedNotification";

// The CFType callbacks make the dictionary retain its keys and values. That is why the tests can
// insert temporaries such as str(key).get(), which are released at the end of the same statement.
CFRef<CFMutableDictionaryRef> newDictionary() {
  return adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks));
}

// Builds a dictionary with one entry. release() gives up the mutable reference and adopt() takes
// it over as an immutable type, so the retain count does not change on the way out.
CFRef<CFDictionaryRef> userInfo(const char *key, CFTypeRef value) {
  auto dictionary = newDictionary();
  CFDictionarySetValue(dictionary.get(), str(key).get(), value);
  return CFRef<CFDictionaryRef>::adopt(dictionary.release());
}

// The object argument is null, which the Python observer sees as an empty sender string. info may
// be null too, for a notification without a dictionary.
void post(const char *name, CFDictionaryRef info) {
  CFNotificationCenterPostNotification(CFNotificationCenterGetDistributedCenter(),
                                       str(name).get(), nullptr, info, true);
}

// A dictionary of every kind of value that travels, nested.
CFRef<CFDictionaryRef> richUserInfo() {
  auto info = newDictionary();
  const int64_t negative = -5;
  // 18446744073709551615 is above the largest int64_t, so the number has to be made with the
  // unsigned type below; as a signed value the same bits would read -1.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const double real = 2.5;
  // The key is a temporary that lives until the end of the statement. The dictionary holds its own
  // reference by then, and likewise for the values that the calls below create in place.
  auto set = [&](const char *key, CFTypeRef value) {
    CFDictionarySetValue(info.get(), str(key).get(), value);
  };
  set("Added", str("Beach \u2600").get());
  set("Flag", kCFBooleanFalse);
  set("Negative", adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &negative)).get());
  set("Huge", adopt(CFNumberCreate(nullptr, kQZNumberUInt64Type, &huge)).get());
  set("Real", adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &real)).get());
  set("Bytes", adopt(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("\x00\xff"), 2)).get());
  auto list = adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(list.get(), str("a").get());
  CFArrayAppendValue(list.get(), kCFBooleanTrue);
  // The list mixes a string, a boolean and a dictionary, so containers nest in both directions: a
  // dictionary in an array in a dictionary. Python prints it as ['a', True, {'Inner': 'b'}].
  CFArrayAppendValue(list.get(), userInfo("Inner", str("b").get()).get());
  set("List", list.get());
  return CFRef<CFDictionaryRef>::adopt(info.release());
}

// Takes the name and the number of notifications as arguments and prints one line for each match.
// The blocking GetId call comes after the match is registered, and the bus handles a connection's
// messages in order, so "ready" means that later signals will be caught. In plain(), the byte
// array case must stand before the general array case, which would turn each byte into its repr.
const char *const kObserverScript = R"PY(
import sys, dbus, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
want = int(sys.argv[2])
got = []
loop = GLib.MainLoop()
def plain(v):
    if isinstance(v, dbus.Boolean): return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)): return int(v)
    if isinstance(v, dbus.Double): return float(v)
    if isinstance(v, dbus.String): return str(v)
    if isinstance(v, dbus.Array) and v.signature == 'y': return bytes(v)
    if isinstance(v, dbus.Array): return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary): return {str(k): plain(x) for k, x in v.items()}
    return repr(v)
def on(name, sender, info, message=None):
    got.append(1)
    print(repr((str(name), str(sender), str(message.get_signature()), plain(info))), flush=True)
    if len(got) >= want: loop.quit()
bus.add_signal_receiver(on, signal_name='Notification',
    dbus_interface='org.qzkeywords.DistributedNotification1',
    path='/org/qzkeywords/DistributedNotifications', arg0=sys.argv[1], message_keyword='message')
bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus').GetId(dbus_interface='org.freedesktop.DBus')
print('ready', flush=True)
GLib.timeout_add(15000, loop.quit)
loop.run()
)PY";

// The independent observer, running beside the test until it has seen
// `count` notifications of name (or 15 s passed).
class PythonObserver {
public:
  // Writes the script into dir, starts it through the shell and blocks until its first line
  // arrives. Because of 2>&1 a Python error lands in the same pipe: the first line is then not
  // "ready", and rest() gives what followed it. dir must outlive the process start, so declare it
  // before the observer.
  PythonObserver(const TempDir &dir, const std::string &name, int count) {
    const std::string script = dir / "observer.py";
    writeFile(script, kObserverScript);
    const std::string command = python3() + " " + script + " '" + name + "' " +
                                std::to_string(count) + " 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe_, nullptr);
    ready_ = pipe_ != nullptr && nextLine() == "ready\n";
  }
  // pclose waits for the process to end. The script's own 15 s timer ends its loop if too few
  // notifications came.
  ~PythonObserver() {
    if (pipe_ != nullptr) {
      ::pclose(pipe_);
    }
  }
  PythonObserver(const PythonObserver &) = delete;
  PythonObserver &operator=(const PythonObserver &) = delete;

  // Post nothing before this is true: a signal sent before the match is registered is not
  // delivered afterwards.
  bool ready() const { return ready_; }
  // Everything it printed after "ready", once it has ended.
  std::string rest() {
    // Blocks until the script closes its output. An empty string can mark the end because a line
    // that was read holds at least its line feed. The output is consumed, so a second call finds
    // nothing.
    std::string out;
    for (std::string line = nextLine(); !line.empty(); line = nextLine()) {
      out += line;
    }
    return out;
  }

private:
  // A line longer than 4095 characters comes back in pieces, which rest() simply joins again.
  std::string nextLine() {
    char buffer[4096];
    return ::fgets(buffer, sizeof buffer, pipe_) != nullptr ? std::string(buffer) : std::string();
  }

  FILE *pipe_ = nullptr;
  bool ready_ = false;
};

// Checks what goes over the wire, without the layer's own receiving side. The signature 'ssa{sv}'
// is the name, the sender and a dictionary from strings to variants. The observer quits after
// three matches, so rest() returns as soon as the third is printed.
TEST(ADistributedNotification, ReachesAnIndependentObserverProcessWithItsUserInfo) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir dir("observer");
  PythonObserver observer(dir, kName, 3);
  ASSERT_TRUE(observer.ready()) << observer.rest();

  // Posted first on purpose: if the name filter let it through, it would use up one of the three
  // places and the last expected line would be missing.
  post("SomethingElse", userInfo("Added", str("x").get()).get());
  post(kName, userInfo("Added", str("Beach").get()).get());
  post(kName, userInfo("Reset", kCFBooleanTrue).get());
  post(kName, richUserInfo().get());
  EXPECT_EQ(observer.rest(),
            "('QZKeywordPreferencesChangedNotification', '', 'ssa{sv}', {'Added': 'Beach'})\n"
            "('QZKeywordPreferencesChangedNotification', '', 'ssa{sv}', {'Reset': True})\n"
            "('QZKeywordPreferencesChangedNotification', '', 'ssa{sv}', {'Added': 'Beach \u2600', "
            "'Flag': False, 'Negative': -5, 'Huge': 18446744073709551615, 'Real': 2.5, "
            "'Bytes': b'\\x00\\xff', 'List': ['a', True, {'Inner': 'b'}]})\n");
}

// Two observers exist before anything is posted, and each must get its own copy of the stream: one
// filtered by name, one unfiltered.
TEST(ADistributedNotification, ReachesTheLayersObserverInOrderAndByName) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  auto named = adopt(QZNotificationObserverCreate(str(kName).get()));
  // A null name asks for notifications of every name.
  auto everything = adopt(QZNotificationObserverCreate(nullptr));
  ASSERT_TRUE(named);
  ASSERT_TRUE(everything);

  auto rich = richUserInfo();
  post(kName, userInfo("Added", str("Beach").get()).get());
  post("SomethingElse", nullptr);
  post(kName, rich.get());

  CFStringRef name = nullptr;
  CFDictionaryRef info = nullptr;
  // The wait returns 1 for a notification, 0 when the time ran out and -1 when the bus is gone.
  // With 1 the caller owns name and info and has to release both.
  ASSERT_EQ(QZNotificationObserverWait(named.get(), 5000, &name, &info), 1);
  EXPECT_EQ(text(name), kName);
  EXPECT_TRUE(CFEqual(info, userInfo("Added", str("Beach").get()).get()));
  CFRelease(name);
  CFRelease(info);
  ASSERT_EQ(QZNotificationObserverWait(named.get(), 5000, &name, &info), 1);
  EXPECT_TRUE(CFEqual(info, rich.get())) << "every kind of value comes back as it went";
  CFRelease(name);
  CFRelease(info);
  // name and info still hold the pointers released just above, so the two checks that follow prove
  // that a wait without result resets them to null.
  EXPECT_EQ(QZNotificationObserverWait(named.get(), 200, &name, &info), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(info, nullptr);

  std::vector<std::string> all;
  for (int i = 0; i < 3; ++i) {
    // What the first observer took is still there for this one. A null info pointer means that the
    // caller does not want the dictionary, and nothing has to be released for it.
    ASSERT_EQ(QZNotificationObserverWait(everything.get(), 5000, &name, nullptr), 1);
    all.push_back(text(name));
    CFRelease(name);
  }
  EXPECT_EQ(all, (std::vector<std::string>{kName, "SomethingElse", kName}));
  ASSERT_EQ(QZNotificationObserverWait(everything.get(), 0, nullptr, &info), 0);
}

// Single quotes delimit the values in a D-Bus match rule, so a name that contains some only
// matches if it was escaped when the rule was built.
TEST(ADistributedNotification, MatchesNamesWithQuotesAndLeavesOutValuesThatCannotTravel) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const char *quoted = "it's a 'name'";
  auto observer = adopt(QZNotificationObserverCreate(str(quoted).get()));
  ASSERT_TRUE(observer);
  auto info = newDictionary();
  CFDictionarySetValue(info.get(), str("Kept").get(), str("yes").get());
  CFDictionarySetValue(info.get(), str("When").get(), adopt(CFDateCreate(nullptr, 1.0)).get());
  // An entry is left out for its key as well as for its value: the date above is a value that
  // cannot travel, while this one has a plain string under a number as key. The rest of the
  // dictionary is still sent.
  const int64_t one = 1;
  CFDictionarySetValue(info.get(), adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &one)).get(),
                       str("number key").get());
  // Shares its beginning with the observed name but must not match. It goes first, so that a wrong
  // match would be the one received below.
  post("it's a", nullptr);
  post(quoted, info.get());
  CFStringRef name = nullptr;
  CFDictionaryRef received = nullptr;
  ASSERT_EQ(QZNotificationObserverWait(observer.get(), 5000, &name, &received), 1);
  EXPECT_EQ(text(name), quoted);
  EXPECT_TRUE(CFEqual(received, userInfo("Kept", str("yes").get()).get()));
  CFRelease(name);
  CFRelease(received);
  EXPECT_EQ(QZNotificationObserverWait(observer.get(), 100, nullptr, nullptr), 0);
}

// Each post is finished before the next begins, by join() and by fork() coming after it, which is
// what makes the expected order parent, thread, child certain.
TEST(ADistributedNotification, IsPostedFromOtherThreadsAndForkedChildren) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  auto observer = adopt(QZNotificationObserverCreate(str(kName).get()));
  ASSERT_TRUE(observer);
  post(kName, userInfo("From", str("parent").get()).get());
  std::thread([] { post(kName, userInfo("From", str("thread").get()).get()); }).join();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By now the parent has posted itself, so the child starts with a copy of whatever the layer
    // holds in memory. It leaves through _exit, which skips exit handlers and the destructors of
    // the inherited bus and observer, as those belong to the parent.
    post(kName, userInfo("From", str("child").get()).get());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> from;
  for (int i = 0; i < 3; ++i) {
    CFDictionaryRef info = nullptr;
    ASSERT_EQ(QZNotificationObserverWait(observer.get(), 5000, nullptr, &info), 1);
    from.push_back(text(CFDictionaryGetValue(info, str("From").get())));
    CFRelease(info);
  }
  EXPECT_EQ(from, (std::vector<std::string>{"parent", "thread", "child"}));
}

TEST(ADistributedNotification, NeverWaitsForObserversThatDoNotRead) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  auto idle = adopt(QZNotificationObserverCreate(str(kName).get()));
  ASSERT_TRUE(idle);
  // 300 posts of a little over 4000 characters make about 1.2 MB that nobody reads while the loop
  // runs.
  std::string padding(4000, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    post(kName, userInfo("Added", str(padding + std::to_string(i)).get()).get());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // What the idle observer did not read yet is queued for it, in order.
  for (int i = 0; i < 300; ++i) {
    CFDictionaryRef info = nullptr;
    ASSERT_EQ(QZNotificationObserverWait(idle.get(), 5000, nullptr, &info), 1) << i;
    const std::string added = text(CFDictionaryGetValue(info, str("Added").get()));
    CFRelease(info);
    // Cutting off the 4000 padding characters leaves the counter, "0" to "299", so a lost or
    // swapped notification shows at once.
    ASSERT_EQ(added.substr(padding.size()), std::to_string(i));
  }
}

TEST(ADistributedNotification, TooDeepAUserInfoIsNotPosted) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  auto observer = adopt(QZNotificationObserverCreate(str(kName).get()));
  ASSERT_TRUE(observer);
  // depth counts dictionaries: 1 is the leaf alone, and each turn of the loop wraps one more
  // around it. The new dictionary retains the old one before info lets go of it.
  auto nested = [](int depth) {
    CFRef<CFDictionaryRef> info = userInfo("Leaf", kCFBooleanTrue);
    for (int i = 1; i < depth; ++i) {
      info = userInfo("Inner", info.get());
    }
    return info;
  };
  // The one that is too deep is posted first. Were it delivered, the first wait would return it
  // instead of the one with 16 levels.
  post(kName, nested(40).get());
  post(kName, nested(16).get());
  CFDictionaryRef info = nullptr;
  ASSERT_EQ(QZNotificationObserverWait(observer.get(), 5000, nullptr, &info), 1);
  EXPECT_TRUE(CFEqual(info, nested(16).get())) << "the first to arrive is the one that fits";
  CFRelease(info);
  EXPECT_EQ(QZNotificationObserverWait(observer.get(), 200, nullptr, nullptr), 0);
}

// The optional lets the test end the bus in the middle while the observer lives on.
TEST(AnObserver, ReportsABusThatWentAway) {
  std::optional<PrivateSessionBus> bus(std::in_place);
  ASSERT_TRUE(bus->ok());
  auto observer = adopt(QZNotificationObserverCreate(nullptr));
  ASSERT_TRUE(observer);
  bus.reset();
  // Told when it is noticed, long before the wait would end with nothing.
  const auto start = std::chrono::steady_clock::now();
  // -1 tells a lost bus from a quiet one, which gives 0. The limit of 30 s against a wait of 60 s
  // shows that the loss itself ended the wait.
  EXPECT_EQ(QZNotificationObserverWait(observer.get(), 60000, nullptr, nullptr), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Wants POLLIN itself, so a bare hang-up or error event counts as not readable. A timeout of 0
// only looks at the present state.
bool readable(int descriptor, int timeoutMs) {
  pollfd watched{descriptor, POLLIN, 0};
  return ::poll(&watched, 1, timeoutMs) == 1 && (watched.revents & POLLIN) != 0;
}

// The descriptor of a host's loop tells of every notification not taken
// yet, those the observer already read in from the socket included, when
// they are taken one at a time; and it stays readable once the bus is gone.
TEST(AnObserversDescriptor, IsReadableUntilTheLastNotificationIsTaken) {
  std::optional<PrivateSessionBus> bus(std::in_place);
  ASSERT_TRUE(bus->ok());
  auto observer = adopt(QZNotificationObserverCreate(str(kName).get()));
  ASSERT_TRUE(observer);
  const int descriptor = QZNotificationObserverGetDescriptor(observer.get());
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(QZNotificationObserverGetDescriptor(observer.get()), descriptor);
  // Setting up the observer must leave nothing pending, or a host's loop would wake for no reason.
  EXPECT_FALSE(readable(descriptor, 0));

  post(kName, userInfo("Added", str("One").get()).get());
  post(kName, userInfo("Added", str("Two").get()).get());
  std::vector<std::string> taken;
  for (int i = 0; i < 2; ++i) {
    // One read from the socket may bring in both notifications. The descriptor must then still
    // report the second, although the socket itself has nothing more to give.
    ASSERT_TRUE(readable(descriptor, 20000)) << "quiet with " << 2 - i << " left";
    CFDictionaryRef info = nullptr;
    if (QZNotificationObserverWait(observer.get(), 0, nullptr, &info) == 1) {
      taken.push_back(text(static_cast<CFStringRef>(CFDictionaryGetValue(info, CFSTR("Added")))));
      CFRelease(info);
    }
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(QZNotificationObserverWait(observer.get(), 0, nullptr, nullptr), 0);
  EXPECT_FALSE(readable(descriptor, 0));

  bus.reset();
  ASSERT_TRUE(readable(descriptor, 20000));
  // The loss is reported even with a timeout of 0, and asking does not use it up: the descriptor
  // is still readable afterwards.
  EXPECT_EQ(QZNotificationObserverWait(observer.get(), 0, nullptr, nullptr), -1);
  EXPECT_TRUE(readable(descriptor, 0));
  EXPECT_EQ(QZNotificationObserverGetDescriptor(nullptr), -1);
}

// A socket that accepts connections into its backlog and never answers.
class SilentListener {
public:
  explicit SilentListener(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array. As the address was zeroed, the path always ends
    // in a NUL, and a longer path is cut.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // The chain stops at the first failure, so bind and listen are not tried on a bad descriptor.
    // Once it listens, the kernel completes connections without accept(), so a client gets in and
    // then waits for an answer.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
          ::listen(fd_, 16) == 0;
  }
  ~SilentListener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor a second time.
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;
  bool ok() const { return ok_; }

private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ADistributedNotification, WithoutAWorkingBusPostsNothingPrintsNothingAndReturns) {
  TempDir dir("nobus");
  // The process id keeps test runs at the same time off each other's socket. The listener does not
  // remove the file, so the test unlinks it at its end.
  const std::string silent = "/tmp/qz-silent-" + std::to_string(::getpid());
  SilentListener listener(silent);
  ASSERT_TRUE(listener.ok());
  const struct {
    const char *name;
    std::optional<std::string> address;
  } cases[] = {
      {"the test default", "disabled:"},
      {"no address at all", std::nullopt},
      {"a socket nobody listens on", "unix:path=" + dir / "none"},
      {"garbage", "not an address"},
      {"a bus that never answers", "unix:path=" + silent},
  };
  const char *oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv need not stay valid once setenv changes
  // the variable.
  const std::string savedRuntime = oldRuntime != nullptr ? oldRuntime : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // no "bus" socket there
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Unsetting differs from setting an empty value: without the variable, sd-bus looks for a
    // socket named "bus" in XDG_RUNTIME_DIR, which points to a directory that has none.
    if (c.address) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    post(kName, userInfo("Added", str("Beach").get()).get());
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    // A post gives up after its 2 s deadline; without one, a silent bus
    // would hold it for sd-bus's 25 s.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // Creating an observer without a bus gives null at once, not an object whose waits fail later.
  EXPECT_FALSE(adopt(QZNotificationObserverCreate(str(kName).get())));
  if (oldRuntime != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ::unlink(silent.c_str());
}

}  // namespace
}  // namespace qz::test
