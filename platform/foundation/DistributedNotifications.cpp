// Distributed notifications as D-Bus signals on the user's session bus.
// The one file that calls sd-bus for them.
#include "DistributedNotifications.h"

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFObject_p.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/FileIO_p.h"
#include "corefoundation/Guarded_p.h"

#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Containers nested in a user info, at most: D-Bus itself allows 32 arrays
// and 32 structures in one signature, and each level here costs a variant,
// an array and a dictionary entry.
constexpr int kMaxNesting = 16;
// How long a post may take to hand its signal to a bus that is slow to take it.
constexpr uint64_t kPostDeadlineMicroseconds = 2000000;
// Notifications an observer with a descriptor takes in ahead of its host, at
// most, so that one turn of the host's loop has bounded work.
constexpr size_t kReadAheadLimit = 64;

struct BusCloser {
  // Closing without flushing: the post has flushed already, or gave up.
  void operator()(sd_bus *bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Dropping the slot cancels a reply that is still pending, so a late answer cannot reach the
// callback once its userdata is gone.
struct SlotUnref {
  void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Any answer, an error one included, tells that the bus has come this far.
int pingAnswered(sd_bus_message *, void *userdata, sd_bus_error *) {
  *static_cast<bool *>(userdata) = true;
  return 0;
}

// The post declares its message after its bus, so this runs before the connection is closed.
struct MessageUnref {
  void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// The monotonic clock does not jump when the wall clock is set, so a deadline computed from it
// keeps its length.
uint64_t nowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds and the truncated nanoseconds are added: 12 s and 345678901 ns give 12345678.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// D-Bus strings are UTF-8 without NUL: other strings cannot travel.
std::optional<std::string> utf8Of(CFStringRef string) {
  return qz::fileio::textWithoutNul(string);
}

// --- Encoding a user info -----------------------------------------------------

enum class Kind { Unsupported, String, Boolean, Integer, Unsigned, Real, Data, Array, Dictionary };

// The encoder uses this answer twice: to leave out what cannot travel before anything is written
// for it, and to choose the D-Bus type in appendVariant. A new kind has to be added in both
// places.
Kind kindOf(CFTypeRef value) {
  if (value == nullptr) {
    return Kind::Unsupported;
  }
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    return Kind::String;
  }
  if (type == CFBooleanGetTypeID()) {
    return Kind::Boolean;
  }
  if (type == CFNumberGetTypeID()) {
    const auto number = static_cast<CFNumberRef>(value);
    // Asked before the integer test, so that a real number is never cut down to an integer.
    if (CFNumberIsFloatType(number)) {
      return Kind::Real;
    }
    return QZNumberIsUnsigned64(number) ? Kind::Unsigned : Kind::Integer;
  }
  if (type == CFDataGetTypeID()) {
    return Kind::Data;
  }
  if (type == CFArrayGetTypeID()) {
    return Kind::Array;
  }
  if (type == CFDictionaryGetTypeID()) {
    return Kind::Dictionary;
  }
  return Kind::Unsupported;
}

// Declared ahead because appendVariant and appendDictionary call each other for nested containers.
bool appendDictionary(sd_bus_message *m, CFDictionaryRef dictionary, int depth);

// One value as a variant; values that cannot travel are left out by the
// caller (kindOf), so this only fails on a message error or too deep a tree.
bool appendVariant(sd_bus_message *m, CFTypeRef value, int depth) {
  // depth counts the containers around the value. Values directly in the user info have depth 0,
  // so sixteen containers may nest below it (depths 0 to 15), and one more, met at depth 16, makes
  // the whole encoding fail. Plain values are not limited, since only the two container cases test
  // depth.
  switch (kindOf(value)) {
  case Kind::String: {
    const auto text = utf8Of(static_cast<CFStringRef>(value));
    return text && sd_bus_message_append(m, "v", "s", text->c_str()) >= 0;
  }
  case Kind::Boolean:
    // A D-Bus boolean is passed to sd-bus as an int, hence the explicit 1 or 0.
    return sd_bus_message_append(m, "v", "b",
                                 CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1 : 0) >= 0;
  case Kind::Integer: {
    int64_t number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
    return sd_bus_message_append(m, "v", "x", number) >= 0;
  }
  case Kind::Unsigned: {
    uint64_t number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kQZNumberUInt64Type, &number);
    return sd_bus_message_append(m, "v", "t", number) >= 0;
  }
  case Kind::Real: {
    double number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &number);
    return sd_bus_message_append(m, "v", "d", number) >= 0;
  }
  case Kind::Data: {
    const auto data = static_cast<CFDataRef>(value);
    // The variant is opened by hand so that the bytes can be appended as one block; the "ay" form
    // of sd_bus_message_append would want a count and then each byte as an argument of its own.
    return sd_bus_message_open_container(m, 'v', "ay") >= 0 &&
           sd_bus_message_append_array(m, 'y', CFDataGetBytePtr(data),
                                       static_cast<size_t>(CFDataGetLength(data))) >= 0 &&
           sd_bus_message_close_container(m) >= 0;
  }
  case Kind::Array: {
    if (depth >= kMaxNesting) {
      return false;
    }
    const auto array = static_cast<CFArrayRef>(value);
    // Two containers are opened, the variant and the array inside it, so two must be closed at the
    // end, the inner one first.
    if (sd_bus_message_open_container(m, 'v', "av") < 0 ||
        sd_bus_message_open_container(m, 'a', "v") < 0) {
      return false;
    }
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      const void *element = CFArrayGetValueAtIndex(array, i);
      // An element that cannot travel is passed over without a placeholder, so the ones after it
      // move up: a string, a null and a number arrive as two elements. A supported element that
      // fails to encode ends the whole message instead.
      if (kindOf(element) != Kind::Unsupported && !appendVariant(m, element, depth + 1)) {
        return false;
      }
    }
    return sd_bus_message_close_container(m) >= 0 && sd_bus_message_close_container(m) >= 0;
  }
  case Kind::Dictionary:
    if (depth >= kMaxNesting) {
      return false;
    }
    // The level is counted here, once, as appendDictionary hands its depth on unchanged to the
    // values.
    return sd_bus_message_open_container(m, 'v', "a{sv}") >= 0 &&
           appendDictionary(m, static_cast<CFDictionaryRef>(value), depth + 1) &&
           sd_bus_message_close_container(m) >= 0;
  case Kind::Unsupported:
    break;
  }
  return false;
}

// Writes the a{sv} part, for the user info itself and for dictionaries nested in it. A false
// answer may leave containers open in the message, so the caller must drop the message rather than
// send it.
bool appendDictionary(sd_bus_message *m, CFDictionaryRef dictionary, int depth) {
  if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) {
    return false;
  }
  // A null dictionary counts as empty: the array is still opened and closed, which keeps the
  // signal's signature at ssa{sv}.
  const CFIndex count = dictionary != nullptr ? CFDictionaryGetCount(dictionary) : 0;
  std::vector<const void *> keys(static_cast<size_t>(count));
  std::vector<const void *> values(static_cast<size_t>(count));
  if (count > 0) {
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // The key and value are checked before the entry is opened, because an entry once begun must
    // hold both a key and a value.
    if (kindOf(keys[i]) != Kind::String || kindOf(values[i]) == Kind::Unsupported) {
      continue;
    }
    const auto key = utf8Of(static_cast<CFStringRef>(keys[i]));
    if (!key) {
      continue;
    }
    // The order is fixed by the signature {sv}: the key as a plain string, then the value as a
    // variant, then the entry is closed.
    if (sd_bus_message_open_container(m, 'e', "sv") < 0 ||
        sd_bus_message_append(m, "s", key->c_str()) < 0 || !appendVariant(m, values[i], depth) ||
        sd_bus_message_close_container(m) < 0) {
      return false;
    }
  }
  return sd_bus_message_close_container(m) >= 0;
}

// --- Decoding ---------------------------------------------------------------

qz::CFRef<CFTypeRef> readDictionary(sd_bus_message *m);

// The value inside a variant whose signature is contents; skipped (empty
// handle, message still in step) when it has no object here.
qz::CFRef<CFTypeRef> readValue(sd_bus_message *m, const std::string &contents, bool &ok) {
  using Ref = qz::CFRef<CFTypeRef>;
  // Two outcomes give an empty handle: with ok true the value was merely skipped and reading can
  // go on; with ok false the message can no longer be followed and the callers give up on all of
  // it.
  ok = true;
  auto number = [](CFNumberType type, const void *value) {
    // CFNumberCreate answers an object the caller owns, so the handle takes it over without
    // retaining it again.
    return Ref::adopt(CFNumberCreate(kCFAllocatorDefault, type, value));
  };
  if (contents == "s") {
    const char *text = nullptr;
    ok = sd_bus_message_read(m, "s", &text) >= 0;
    return ok ? Ref::adopt(qz::makeString(text).release()) : Ref();
  }
  if (contents == "b") {
    // sd-bus stores a boolean through an int pointer; a C++ bool would be too small for it.
    int value = 0;
    ok = sd_bus_message_read(m, "b", &value) >= 0;
    // The two booleans are shared constants, so the handle retains one to balance the release it
    // makes later.
    return ok ? Ref::retain(value != 0 ? kCFBooleanTrue : kCFBooleanFalse) : Ref();
  }
  // The encoder here sends only "x" for signed integers; the narrower types are accepted from
  // other senders and widened.
  if (contents == "x" || contents == "i" || contents == "n") {
    int64_t value = 0;
    // sd_bus_message_read writes exactly as many bytes as the type letter says, so each width
    // needs a variable of its own before it is widened.
    if (contents == "x") {
      ok = sd_bus_message_read(m, "x", &value) >= 0;
    } else if (contents == "i") {
      int32_t small = 0;
      ok = sd_bus_message_read(m, "i", &small) >= 0;
      value = small;
    } else {
      int16_t small = 0;
      ok = sd_bus_message_read(m, "n", &small) >= 0;
      value = small;
    }
    return ok ? number(kCFNumberSInt64Type, &value) : Ref();
  }
  if (contents == "t" || contents == "u" || contents == "q" || contents == "y") {
    uint64_t value = 0;
    if (contents == "t") {
      ok = sd_bus_message_read(m, "t", &value) >= 0;
    } else if (contents == "u") {
      uint32_t small = 0;
      ok = sd_bus_message_read(m, "u", &small) >= 0;
      value = small;
    } else if (contents == "q") {
      uint16_t small = 0;
      ok = sd_bus_message_read(m, "q", &small) >= 0;
      value = small;
    } else {
      uint8_t small = 0;
      ok = sd_bus_message_read(m, "y", &small) >= 0;
      value = small;
    }
    if (!ok) {
      return {};
    }
    // An unsigned value that fits becomes an ordinary signed number: a byte of 200 gives a signed
    // 200, while 9223372036854775808, one above the signed maximum, keeps the unsigned type.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return number(kQZNumberUInt64Type, &value);
    }
    const auto signedValue = static_cast<int64_t>(value);
    return number(kCFNumberSInt64Type, &signedValue);
  }
  if (contents == "d") {
    double value = 0;
    ok = sd_bus_message_read(m, "d", &value) >= 0;
    return ok ? number(kCFNumberFloat64Type, &value) : Ref();
  }
  if (contents == "ay") {
    const void *bytes = nullptr;
    size_t size = 0;
    ok = sd_bus_message_read_array(m, 'y', &bytes, &size) >= 0;
    // The bytes read belong to the message; CFDataCreate copies them, so the data object outlives
    // it.
    return ok ? Ref::adopt(CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8 *>(bytes),
                                        static_cast<CFIndex>(size)))
              : Ref();
  }
  if (contents == "av") {
    auto array = qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    if (sd_bus_message_enter_container(m, 'a', "v") < 0) {
      ok = false;
      return {};
    }
    while (true) {
      char type = 0;
      const char *inner = nullptr;
      // Answers 0 at the end of the array; otherwise inner receives the signature held by the next
      // variant, which is needed both to enter it and to choose how to read it.
      const int more = sd_bus_message_peek_type(m, &type, &inner);
      if (more < 0) {
        ok = false;
        return {};
      }
      if (more == 0) {
        break;
      }
      const std::string innerContents = inner != nullptr ? inner : "";
      if (sd_bus_message_enter_container(m, 'v', innerContents.c_str()) < 0) {
        ok = false;
        return {};
      }
      Ref element = readValue(m, innerContents, ok);
      // The variant must be left before the next element can be peeked at, and leaving fails
      // unless its contents were read to the end.
      if (!ok || sd_bus_message_exit_container(m) < 0) {
        ok = false;
        return {};
      }
      // An element of a type with no object here was skipped, so the array closes up over it.
      if (element) {
        CFArrayAppendValue(array.get(), element.get());
      }
    }
    ok = sd_bus_message_exit_container(m) >= 0;
    return ok ? Ref::adopt(array.release()) : Ref();
  }
  if (contents == "a{sv}") {
    Ref dictionary = readDictionary(m);
    // readDictionary answers an empty handle only on failure; a dictionary without entries is
    // still an object, so it counts as success.
    ok = static_cast<bool>(dictionary);
    return dictionary;
  }
  // The contents must still be consumed, or the caller could not leave the variant. An object path
  // "o" or a structure "(ii)" ends here.
  ok = sd_bus_message_skip(m, contents.c_str()) >= 0;
  return {};
}

// Reads an a{sv} at the message's current position and leaves the position just after it. Any
// failure discards the entries gathered so far, so a partial dictionary is never answered.
qz::CFRef<CFTypeRef> readDictionary(sd_bus_message *m) {
  auto dictionary = qz::adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
    return {};
  }
  while (true) {
    // Answers 0 when the array has no further entry, which is the normal way out of the loop.
    const int entry = sd_bus_message_enter_container(m, 'e', "sv");
    if (entry < 0) {
      return {};
    }
    if (entry == 0) {
      break;
    }
    const char *key = nullptr;
    char type = 0;
    const char *contents = nullptr;
    // The key is read first because the peek looks at whatever comes next, here the value. An
    // entry with nothing after its key is an error, so 0 is refused as well.
    if (sd_bus_message_read(m, "s", &key) < 0 ||
        sd_bus_message_peek_type(m, &type, &contents) <= 0) {
      return {};
    }
    const std::string innerContents = contents != nullptr ? contents : "";
    if (sd_bus_message_enter_container(m, 'v', innerContents.c_str()) < 0) {
      return {};
    }
    bool ok = false;
    auto value = readValue(m, innerContents, ok);
    // Two levels are left, the variant and then the entry around it, so that the next turn starts
    // at the following entry.
    if (!ok || sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) {
      return {};
    }
    auto keyString = qz::makeString(key);
    // A skipped value takes its key with it. When a sender repeats a key, the later value replaces
    // the earlier one.
    if (value && keyString) {
      CFDictionarySetValue(dictionary.get(), keyString.get(), value.get());
    }
  }
  if (sd_bus_message_exit_container(m) < 0) {
    return {};
  }
  return qz::CFRef<CFTypeRef>::adopt(dictionary.release());
}

// The type is registered at the first call and the same number is answered from then on; the
// static's initialisation runs once even when threads race to it.
CFTypeID observerTypeID() {
  static const CFTypeID id = qz::cf::registerTypeID();
  return id;
}

}  // namespace

// Serves only as something to point at: posting checks the pointer for null and reads nothing
// through it.
struct __QZNotificationCenter {
  int unused;
};

struct __QZNotificationObserver final : qz::cf::Object {
  ~__QZNotificationObserver() override {
    // A connection cannot be used, even to close it, by a forked child; the
    // descriptors are the child's own copies and are closed.
    if (::getpid() == owner) {
      sd_bus_slot_unref(slot);
      sd_bus_close_unref(bus);
    }
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    if (pending >= 0) {
      ::close(pending);
    }
  }
  CFTypeID typeID() const override { return observerTypeID(); }

  // Called by sd-bus with the observer as userdata. It answers 0 even for a signal it drops, so
  // that one malformed message does not count as a failure.
  static int received(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<__QZNotificationObserver *>(userdata);
    const char *name = nullptr;
    const char *sender = nullptr;
    // The sender is not used, but it has to be read to bring the message to the user info that
    // follows it.
    if (sd_bus_message_read(m, "ss", &name, &sender) < 0) {
      return 0;
    }
    // Needed for the names that were left out of the match rule; for those the bus delivers every
    // distributed notification.
    if (self->filtered && self->name != name) {
      return 0;
    }
    auto userInfo = readDictionary(m);
    auto nameString = qz::makeString(name);
    // A user info that cannot be decoded drops the whole notification; the observer is not given
    // one with its contents missing.
    if (userInfo && nameString) {
      self->queue.emplace_back(std::move(nameString),
                               qz::adopt(static_cast<CFDictionaryRef>(userInfo.release())));
    }
    return 0;
  }

  // Makes the descriptor for a host's loop: an epoll set of the bus's socket
  // and of `pending`, an eventfd that is set while notifications wait in the
  // queue (the socket alone says nothing of those) or once the connection
  // was lost. Both are level-triggered, so the set is readable exactly while
  // one of them is. sd-bus closes its socket when the connection ends, which
  // only drops it from the set; `pending` is set for good then.
  bool makeDescriptor() {
    const int busDescriptor = sd_bus_get_fd(bus);
    if (busDescriptor < 0) {
      errno = -busDescriptor;
      return false;
    }
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
      return false;
    }
    const int flag = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    bool added = flag >= 0;
    if (added) {
      event.data.fd = busDescriptor;
      added = ::epoll_ctl(set, EPOLL_CTL_ADD, busDescriptor, &event) == 0;
    }
    if (added) {
      event.data.fd = flag;
      added = ::epoll_ctl(set, EPOLL_CTL_ADD, flag, &event) == 0;
    }
    if (!added) {
      const int saved = errno;
      if (flag >= 0) {
        ::close(flag);
      }
      ::close(set);
      errno = saved;
      return false;
    }
    descriptor = set;
    pending = flag;
    settle();
    return true;
  }

  // Sets or clears `pending` for what the queue and the connection are now.
  void settle() {
    if (pending < 0) {
      return;
    }
    const bool wanted = lost || !queue.empty();
    if (wanted && !signalled) {
      const uint64_t one = 1;
      signalled = ::write(pending, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
    } else if (!wanted && signalled) {
      uint64_t value = 0;
      signalled = ::read(pending, &value, sizeof value) != static_cast<ssize_t>(sizeof value);
    }
  }

  // Takes in, without waiting, what sd-bus has already read from the socket
  // or can read now, until it has nothing more or the queue is full enough:
  // a message read into sd-bus's own queue leaves the socket quiet, so it
  // must not stay there once the host has emptied the observer's queue.
  void readAhead() {
    while (!lost && queue.size() < kReadAheadLimit) {
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) {
        lost = true;
      } else if (processed == 0) {
        break;
      }
    }
  }

  sd_bus *bus = nullptr;
  sd_bus_slot *slot = nullptr;
  pid_t owner = 0;
  bool filtered = false;
  std::string name;
  std::deque<std::pair<qz::CFRef<CFStringRef>, qz::CFRef<CFDictionaryRef>>> queue;
  // For a host's loop (QZNotificationObserverGetDescriptor): made on demand.
  int descriptor = -1;
  int pending = -1;
  bool signalled = false;
  // The connection failed: nothing more will come.
  bool lost = false;
};

static CFNotificationCenterRef CFNotificationCenterGetDistributedCenterBody(void) {
  // Every call answers the address of this one object, which lives as long as the process.
  static __QZNotificationCenter center{0};
  return &center;
}

static void CFNotificationCenterPostNotificationBody(CFNotificationCenterRef center,
                                                     CFStringRef name, const void *object,
                                                     CFDictionaryRef userInfo, Boolean) {
  if (center == nullptr || name == nullptr) {
    return;
  }
  const auto nameText = utf8Of(name);
  std::string senderText;
  // An object that is not a string, or a string that cannot travel, gives an empty sender and the
  // post goes on; only the name is indispensable.
  if (object != nullptr && CFGetTypeID(object) == CFStringGetTypeID()) {
    senderText = utf8Of(static_cast<CFStringRef>(object)).value_or("");
  }
  if (!nameText) {
    return;
  }
  // A connection of its own for each post: sd-bus connections belong to one
  // thread and do not survive fork, and posts are rare.
  sd_bus *rawBus = nullptr;
  if (sd_bus_open_user(&rawBus) < 0) {
    return;
  }
  const BusPtr bus(rawBus);
  sd_bus_message *rawMessage = nullptr;
  if (sd_bus_message_new_signal(bus.get(), &rawMessage, kQZNotificationObjectPath,
                                kQZNotificationInterface, kQZNotificationMember) < 0) {
    return;
  }
  const MessagePtr message(rawMessage);
  // The parts are appended in the order of the signature ssa{sv}. If one fails, the message is
  // dropped before sending, so observers never see a partial user info.
  if (sd_bus_message_append(message.get(), "ss", nameText->c_str(), senderText.c_str()) < 0 ||
      !appendDictionary(message.get(), userInfo, 0) ||
      sd_bus_send(bus.get(), message.get(), nullptr) < 0) {
    return;
  }
  // A ping of the bus itself behind the signal: its answer means the bus
  // has routed the signal, so notifications posted one after the other,
  // each on its own connection, reach observers in that order. Only the
  // bus answers; observers are never waited for. The wait has a deadline
  // (sd_bus_flush and sd_bus_call would wait on a silent bus for minutes).
  bool answered = false;
  // Holding the slot ties the pending ping to this function. It is declared after answered and so
  // released before it, which keeps the callback from writing to a variable that is gone.
  sd_bus_slot *rawSlot = nullptr;
  if (sd_bus_call_method_async(bus.get(), &rawSlot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Peer", "Ping", &pingAnswered, &answered,
                               "") < 0) {
    return;
  }
  const SlotPtr slot(rawSlot);
  const uint64_t deadline = nowMicroseconds() + kPostDeadlineMicroseconds;
  // Each turn lets sd-bus do one piece of work, such as writing out the queued signal and ping or
  // reading the answer. A positive result means there may be more, so the loop sleeps only when
  // nothing was left to do.
  while (!answered) {
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) {
      return;
    }
    if (processed > 0) {
      continue;
    }
    const uint64_t now = nowMicroseconds();
    // The deadline is tested before the subtraction, which is unsigned and would otherwise wrap
    // round to an enormous wait. A wait that merely times out is no error: the loop processes once
    // more and then stops here.
    if (now >= deadline || sd_bus_wait(bus.get(), deadline - now) < 0) {
      return;
    }
  }
}

static QZNotificationObserverRef QZNotificationObserverCreateBody(CFStringRef nameOrNull) {
  std::string rule =
      "type='signal',path='" kQZNotificationObjectPath "',interface='" kQZNotificationInterface
      "',member='" kQZNotificationMember "'";
  std::string name;
  if (nameOrNull != nullptr) {
    const auto text = utf8Of(nameOrNull);
    if (!text || text->find('\0') != std::string::npos) {
      return nullptr;
    }
    name = *text;
    // The bus filters by arg0 where the rule can say the name plainly; a
    // name with quotes or backslashes (which match-rule parsers escape
    // differently), or a very long one, is filtered here instead.
    if (name.size() <= 256 && name.find_first_of("'\\") == std::string::npos) {
      rule += ",arg0='" + name + "'";
    }
  }
  sd_bus *bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    return nullptr;
  }
  // Subscribing waits for the bus's answer: not longer than this.
  sd_bus_set_method_call_timeout(bus, 5000000);
  // From here on the observer owns the connection, so a failure below needs only to release the
  // observer.
  auto *observer = new __QZNotificationObserver;
  observer->bus = bus;
  observer->owner = ::getpid();
  observer->filtered = nameOrNull != nullptr;
  observer->name = std::move(name);
  // The synchronous form: once it returns, the bus applies the rule.
  if (sd_bus_add_match(bus, &observer->slot, rule.c_str(), &__QZNotificationObserver::received,
                       observer) < 0) {
    // Runs the destructor, which closes the connection opened above.
    CFRelease(observer);
    return nullptr;
  }
  return observer;
}

static int QZNotificationObserverWaitBody(QZNotificationObserverRef observer, int timeoutMs,
                                          CFStringRef *outName, CFDictionaryRef *outUserInfo) {
  if (outName != nullptr) {
    *outName = nullptr;
  }
  if (outUserInfo != nullptr) {
    *outUserInfo = nullptr;
  }
  if (observer == nullptr || observer->bus == nullptr) {
    return -1;
  }
  const bool forever = timeoutMs < 0;
  const uint64_t deadline =
      nowMicroseconds() + (forever ? 0 : static_cast<uint64_t>(timeoutMs) * 1000u);
  while (observer->queue.empty()) {
    const int processed = observer->lost ? -1 : sd_bus_process(observer->bus, nullptr);
    if (processed < 0) {
      observer->lost = true;
      observer->settle();
      return -1;
    }
    if (processed > 0) {
      continue;
    }
    const uint64_t now = nowMicroseconds();
    if (!forever && now >= deadline) {
      observer->settle();
      return 0;
    }
    if (sd_bus_wait(observer->bus, forever ? UINT64_MAX : deadline - now) < 0) {
      observer->lost = true;
      observer->settle();
      return -1;
    }
  }
  auto [name, userInfo] = std::move(observer->queue.front());
  observer->queue.pop_front();
  if (observer->descriptor >= 0) {
    observer->readAhead();
    observer->settle();
  }
  if (outName != nullptr) {
    *outName = name.release();
  }
  if (outUserInfo != nullptr) {
    *outUserInfo = userInfo.release();
  }
  return 1;
}

static int QZNotificationObserverGetDescriptorBody(QZNotificationObserverRef observer) {
  if (observer == nullptr || observer->bus == nullptr) {
    return -1;
  }
  if (observer->descriptor < 0 && ::getpid() == observer->owner) {
    observer->makeDescriptor();
  }
  return observer->descriptor;
}

// The exported functions: their bodies above, guarded.
CFNotificationCenterRef CFNotificationCenterGetDistributedCenter(void) {
  // The fallback given to each guard below matches what its body answers on failure: null for
  // objects, -1 for the wait.
  return qz::guarded<CFNotificationCenterRef>(
      nullptr, [&] { return CFNotificationCenterGetDistributedCenterBody(); });
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, CFStringRef name,
                                          const void *object, CFDictionaryRef userInfo,
                                          Boolean unused4) {
  qz::guarded(
      [&] { CFNotificationCenterPostNotificationBody(center, name, object, userInfo, unused4); });
}

QZNotificationObserverRef QZNotificationObserverCreate(CFStringRef nameOrNull) {
  return qz::guarded<QZNotificationObserverRef>(
      nullptr, [&] { return QZNotificationObserverCreateBody(nameOrNull); });
}

int QZNotificationObserverWait(QZNotificationObserverRef observer, int timeoutMs,
                               CFStringRef *outName, CFDictionaryRef *outUserInfo) {
  return qz::guarded<int>(-1, [&] {
    return QZNotificationObserverWaitBody(observer, timeoutMs, outName, outUserInfo);
  });
}

int QZNotificationObserverGetDescriptor(QZNotificationObserverRef observer) {
  return qz::guarded<int>(-1, [&] { return QZNotificationObserverGetDescriptorBody(observer); });
}
