// Apple events over the D-Bus session bus: AESend on the sending side, the
// handler table and the server loop on the answering side. The only file of
// the Apple Event Manager that talks to sd-bus.
#include "carbon/AEDesc_p.h"
#include "carbon/AEInteraction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qz::ae {

namespace {

using Clock = std::chrono::steady_clock;

// How long a waiting send sleeps between calls of the idle routine. A server
// sleeps until a message, its idle exit or a stop wakes it; only when it
// cannot be woken by a stop (no eventfd) does it look every slice.
constexpr std::uint64_t kSendSliceUsec = 10'000;
constexpr std::uint64_t kServerSliceUsec = 100'000;
constexpr SInt32 kDefaultTimeoutTicks = 120 * 60;
// Starting a service by activation may take the bus this long.
constexpr std::uint64_t kStartServiceUsec = 60'000'000;

struct BusCloser {
  void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// sd_bus_error freed on every path.
class BusError {
public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError &) = delete;
  BusError &operator=(const BusError &) = delete;
  sd_bus_error *get() { return &error_; }

private:
  sd_bus_error error_{nullptr, nullptr, 0};
};

// The calling thread's connection to the session bus. A connection belongs
// to the process and thread that opened it: after fork, or once the session
// bus address changes (tests start private buses), a new one is opened.
class ThreadConnection {
public:
  ThreadConnection() = default;
  ThreadConnection(const ThreadConnection &) = delete;
  ThreadConnection &operator=(const ThreadConnection &) = delete;
  ~ThreadConnection() { drop(); }

  sd_bus *get() {
    const char *env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = env == nullptr ? std::string() : std::string(env);
    if (bus_ != nullptr && (pid_ != getpid() || address_ != address || sd_bus_is_open(bus_) <= 0)) {
      drop();
    }
    if (bus_ == nullptr) {
      sd_bus *bus = nullptr;
      if (sd_bus_open_user(&bus) < 0) {
        return nullptr;
      }
      bus_ = bus;
      pid_ = getpid();
      address_ = address;
    }
    return bus_;
  }

private:
  void drop() {
    if (bus_ != nullptr && pid_ == getpid()) {
      sd_bus_flush_close_unref(bus_);
    }
    // A connection inherited across fork is the parent's: the child leaves
    // it alone rather than flushing into a socket it shares.
    bus_ = nullptr;
  }

  sd_bus *bus_ = nullptr;
  pid_t pid_ = 0;
  std::string address_;
};

thread_local ThreadConnection tConnection;

OSErr errorFromBus(const sd_bus_error *error) {
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
      sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return procNotFound;
  }
  // Activation that could not start the service (no executable, it exited
  // at once, ...): the target cannot be had.
  static constexpr char kSpawn[] = "org.freedesktop.DBus.Error.Spawn.";
  if (error != nullptr && error->name != nullptr &&
      std::strncmp(error->name, kSpawn, sizeof(kSpawn) - 1) == 0) {
    return procNotFound;
  }
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
      sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
      sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_INTERFACE)) {
    return errAEEventNotHandled;
  }
  return connectionInvalid;
}

// A call with "no reply expected" to a name that nobody owns is dropped by
// the bus without a word, so a no-reply send first makes sure that the
// target runs, or asks the bus to start it.
OSErr ensureTarget(sd_bus *bus, const char *name) {
  {
    BusError error;
    sd_bus_message *raw = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", error.get(), &raw, "s",
                           name) < 0) {
      return errorFromBus(error.get());
    }
    MessagePtr answer(raw);
    int owned = 0;
    if (sd_bus_message_read(answer.get(), "b", &owned) < 0) {
      return connectionInvalid;
    }
    if (owned != 0) {
      return noErr;
    }
  }
  MessagePtr call;
  {
    sd_bus_message *raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "StartServiceByName") < 0) {
      return connectionInvalid;
    }
    call.reset(raw);
  }
  if (sd_bus_message_append(call.get(), "su", name, 0u) < 0) {
    return connectionInvalid;
  }
  BusError error;
  sd_bus_message *raw = nullptr;
  if (sd_bus_call(bus, call.get(), kStartServiceUsec, error.get(), &raw) < 0) {
    return errorFromBus(error.get());
  }
  MessagePtr answer(raw);
  return noErr;
}

struct PendingCall {
  bool done = false;
  MessagePtr reply;
};

int onReply(sd_bus_message *message, void *userdata, sd_bus_error * /*error*/) {
  auto *pending = static_cast<PendingCall *>(userdata);
  pending->reply.reset(sd_bus_message_ref(message));
  pending->done = true;
  return 0;
}

// Waits for the reply of a call, calling the idle routine between slices.
OSErr waitForReply(sd_bus *bus, PendingCall &pending, SInt32 timeOutInTicks, AEIdleUPP idleProc) {
  const bool hasDeadline = timeOutInTicks != kNoTimeOut;
  const SInt32 ticks = timeOutInTicks == kAEDefaultTimeout || timeOutInTicks < 0
                           ? kDefaultTimeoutTicks
                           : timeOutInTicks;
  const auto deadline =
      Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(ticks) * 1'000'000 / 60);
  while (!pending.done) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) {
      return connectionInvalid;
    }
    if (pending.done) {
      break;
    }
    if (processed > 0) {
      continue;
    }
    if (idleProc != nullptr) {
      EventRecord event{};
      SInt32 sleepTime = 1;
      RgnHandle mouseRegion = nullptr;
      if (idleProc(&event, &sleepTime, &mouseRegion)) {
        return errAEWaitCanceled;
      }
    }
    if (hasDeadline && Clock::now() >= deadline) {
      return errAETimeout;
    }
    if (sd_bus_wait(bus, kSendSliceUsec) < 0) {
      return connectionInvalid;
    }
  }
  return noErr;
}

OSErr readReply(sd_bus_message *message, AppleEvent &reply) {
  if (sd_bus_message_is_method_error(message, nullptr) > 0) {
    return errorFromBus(sd_bus_message_get_error(message));
  }
  const void *data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(message, 'y', &data, &size) < 0) {
    return errAEReplyNotValid;
  }
  DescType type = typeNull;
  Node node;
  if (unflatten(static_cast<const std::uint8_t *>(data), size, type, node) != noErr ||
      node.kind != Kind::Event) {
    return errAEReplyNotValid;
  }
  assign(reply, type, std::move(node));
  return noErr;
}

OSErr send(const Node &event, OSType signature, AppleEvent *reply, int mode, SInt32 timeOutInTicks,
           AEIdleUPP idleProc) {
  std::vector<std::uint8_t> data;
  if (OSErr err = flatten(typeAppleEvent, event, data); err != noErr) {
    return err;
  }
  char name[kQZAEBusNameMax];
  QZAEBusNameForSignature(signature, name);
  sd_bus *bus = tConnection.get();
  if (bus == nullptr) {
    return connectionInvalid;
  }
  MessagePtr call;
  {
    sd_bus_message *raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, name, QZ_AE_OBJECT_PATH, QZ_AE_INTERFACE,
                                       QZ_AE_METHOD) < 0) {
      return connectionInvalid;
    }
    call.reset(raw);
  }
  if (int r = sd_bus_message_append_array(call.get(), 'y', data.data(), data.size()); r < 0) {
    return r == -ENOMEM ? OSErr{memFullErr} : OSErr{connectionInvalid};
  }
  if (mode == kAENoReply) {
    if (OSErr err = ensureTarget(bus, name); err != noErr) {
      return err;
    }
    if (sd_bus_message_set_expect_reply(call.get(), 0) < 0 ||
        sd_bus_send(bus, call.get(), nullptr) < 0 || sd_bus_flush(bus) < 0) {
      return connectionInvalid;
    }
    return noErr;
  }
  PendingCall pending;
  SlotPtr slot;
  {
    // The bus's own time-out stays out of the way: the wait below keeps the
    // caller's (UINT64_MAX is none at all).
    sd_bus_slot *raw = nullptr;
    if (sd_bus_call_async(bus, &raw, call.get(), onReply, &pending, UINT64_MAX) < 0) {
      return connectionInvalid;
    }
    slot.reset(raw);
  }
  if (OSErr err = waitForReply(bus, pending, timeOutInTicks, idleProc); err != noErr) {
    return err;  // dropping the slot forgets the call; a late reply is discarded
  }
  return readReply(pending.reply.get(), *reply);
}

// --- The answering side -----------------------------------------------------

struct Handler {
  AEEventHandlerUPP handler = nullptr;
  SRefCon refcon = nullptr;
};

class HandlerTable {
public:
  void install(AEEventClass eventClass, AEEventID eventID, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[{eventClass, eventID}] = handler;
  }
  bool remove(AEEventClass eventClass, AEEventID eventID, AEEventHandlerUPP handler) {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find({eventClass, eventID});
    if (it == handlers_.end() || (handler != nullptr && it->second.handler != handler)) {
      return false;
    }
    handlers_.erase(it);
    return true;
  }
  bool lookup(AEEventClass eventClass, AEEventID eventID, Handler &out) {
    std::lock_guard lock(mutex_);
    for (auto key : {std::pair<UInt32, UInt32>{eventClass, eventID},
                     {eventClass, typeWildCard},
                     {typeWildCard, eventID},
                     {typeWildCard, typeWildCard}}) {
      if (auto it = handlers_.find(key); it != handlers_.end()) {
        out = it->second;
        return true;
      }
    }
    return false;
  }

private:
  std::mutex mutex_;
  std::map<std::pair<UInt32, UInt32>, Handler> handlers_;
};

// Lives as long as the process: servers on other threads may still consult
// it while static objects are being destroyed.
HandlerTable &handlers() {
  static auto *table = new HandlerTable;
  return *table;
}

std::atomic<unsigned> gStopGeneration{0};

// The eventfds of the running servers: a stop makes each readable, which
// ends the server's wait at once. Never destroyed (servers on other threads
// may outlive static objects).
std::mutex &wakersLock() {
  static auto *lock = new std::mutex;
  return *lock;
}
std::vector<int> &wakers() {
  static auto *fds = new std::vector<int>;
  return *fds;
}

// One server's eventfd, registered while it lives; fd() is -1 when none
// could be made.
class StopWaker {
public:
  StopWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      const std::lock_guard<std::mutex> guard(wakersLock());
      wakers().push_back(fd_);
    }
  }
  ~StopWaker() {
    if (fd_ >= 0) {
      {
        const std::lock_guard<std::mutex> guard(wakersLock());
        auto &fds = wakers();
        fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
      }
      ::close(fd_);
    }
  }
  StopWaker(const StopWaker &) = delete;
  StopWaker &operator=(const StopWaker &) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

void wakeServers() {
  const std::lock_guard<std::mutex> guard(wakersLock());
  for (const int fd : wakers()) {
    const std::uint64_t one = 1;
    // A full counter is readable already.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
}

// Waits until the bus has something for the server, stopFd becomes
// readable, or limitUsec passes (none: no limit). Negative errno on failure.
int waitForServer(sd_bus *bus, int stopFd, std::optional<std::uint64_t> limitUsec) {
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) {
    return fd;
  }
  const int events = sd_bus_get_events(bus);
  if (events < 0) {
    return events;
  }
  std::uint64_t until = UINT64_MAX;  // the bus's own deadline, CLOCK_MONOTONIC
  if (const int r = sd_bus_get_timeout(bus, &until); r < 0) {
    return r;
  }
  std::optional<std::uint64_t> waitUsec = limitUsec;
  if (until != UINT64_MAX) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
    const std::uint64_t busUsec = until > nowUsec ? until - nowUsec : 0;
    waitUsec = waitUsec ? std::min(*waitUsec, busUsec) : busUsec;
  }
  pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {stopFd, POLLIN, 0}};
  timespec timeout{};
  if (waitUsec) {
    timeout.tv_sec = static_cast<time_t>(*waitUsec / 1'000'000);
    timeout.tv_nsec = static_cast<long>(*waitUsec % 1'000'000) * 1'000;
  }
  if (::ppoll(fds, stopFd >= 0 ? 2 : 1, waitUsec ? &timeout : nullptr, nullptr) < 0 &&
      errno != EINTR) {
    return -errno;
  }
  return 0;
}

OSType attributeCode(const AppleEvent &event, AEKeyword key) {
  OSType code = 0;
  if (AEGetAttributePtr(&event, key, typeType, nullptr, &code, sizeof code, nullptr) != noErr) {
    return 0;
  }
  return code;
}

void putError(AppleEvent &reply, OSErr err) {
  AEPutParamPtr(&reply, keyErrorNumber, typeSInt16, &err, sizeof err);
}

bool hasError(const AppleEvent &reply) {
  AEDesc errn{typeNull, nullptr};
  const bool found = AEGetParamDesc(&reply, keyErrorNumber, typeWildCard, &errn) == noErr;
  AEDisposeDesc(&errn);
  return found;
}

// Decodes one request, runs its handler and flattens the reply event.
std::vector<std::uint8_t> answer(const void *data, std::size_t size, bool readable) {
  AppleEvent event{typeNull, nullptr};
  OSErr failure = noErr;
  if (!readable || QZAEUnflattenDesc(data, static_cast<Size>(size), &event) != noErr ||
      event.descriptorType != typeAppleEvent) {
    failure = errAECorruptData;
  }
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  if (failure == noErr) {
    AEGetAttributePtr(&event, keyReturnIDAttr, typeSInt16, nullptr, &returnID, sizeof returnID,
                      nullptr);
    AEGetAttributePtr(&event, keyTransactionIDAttr, typeSInt32, nullptr, &transactionID,
                      sizeof transactionID, nullptr);
  }
  AppleEvent reply{typeNull, nullptr};
  std::vector<std::uint8_t> out;
  if (AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, returnID, transactionID, &reply) ==
      noErr) {
    Handler handler;
    if (failure == noErr && !handlers().lookup(attributeCode(event, keyEventClassAttr),
                                               attributeCode(event, keyEventIDAttr), handler)) {
      failure = errAEEventNotHandled;
    }
    if (failure == noErr) {
      failure = handler.handler(&event, &reply, handler.refcon);
    }
    if (failure != noErr && !hasError(reply)) {
      putError(reply, failure);
    }
    if (flatten(reply.descriptorType, nodeOf(reply), out) != noErr) {
      // The handler built a reply too deep to travel: say so instead.
      AEDisposeDesc(&reply);
      if (AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, returnID, transactionID,
                             &reply) == noErr) {
        putError(reply, errAEReplyNotValid);
        flatten(reply.descriptorType, nodeOf(reply), out);
      }
    }
  }
  AEDisposeDesc(&reply);
  AEDisposeDesc(&event);
  return out;
}

struct ServerState {
  Clock::time_point lastRequest = Clock::now();
};

int onRequest(sd_bus_message *message, void *userdata, sd_bus_error * /*error*/) {
  auto *state = static_cast<ServerState *>(userdata);
  state->lastRequest = Clock::now();
  const void *data = nullptr;
  std::size_t size = 0;
  const bool readable = sd_bus_message_read_array(message, 'y', &data, &size) >= 0;
  std::vector<std::uint8_t> out;
  guarded([&] {
    out = answer(data, size, readable);
    return OSErr{noErr};
  });
  if (sd_bus_message_get_expect_reply(message) <= 0) {
    return 1;
  }
  if (out.empty()) {
    return -ENOMEM;  // sd-bus answers the caller with an error
  }
  sd_bus_message *raw = nullptr;
  if (sd_bus_message_new_method_return(message, &raw) < 0) {
    return -ENOMEM;
  }
  MessagePtr reply(raw);
  if (sd_bus_message_append_array(reply.get(), 'y', out.data(), out.size()) < 0) {
    return -ENOMEM;
  }
  sd_bus_send(sd_bus_message_get_bus(message), reply.get(), nullptr);
  return 1;
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(QZ_AE_METHOD, "ay", "ay", onRequest, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

OSErr runServer(OSType signature, UInt32 idleExitSeconds, QZAEServerReadyProc ready,
                void *context) {
  const unsigned generation = gStopGeneration.load();
  BusPtr bus;
  {
    sd_bus *raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) {
      return connectionInvalid;
    }
    bus.reset(raw);
  }
  ServerState state;
  SlotPtr slot;
  {
    sd_bus_slot *raw = nullptr;
    if (sd_bus_add_object_vtable(bus.get(), &raw, QZ_AE_OBJECT_PATH, QZ_AE_INTERFACE, kVTable,
                                 &state) < 0) {
      return connectionInvalid;
    }
    slot.reset(raw);
  }
  char name[kQZAEBusNameMax];
  QZAEBusNameForSignature(signature, name);
  if (sd_bus_request_name(bus.get(), name, 0) < 0) {
    return connectionInvalid;
  }
  if (ready != nullptr) {
    ready(context);
  }
  const auto idleLimit = std::chrono::seconds(idleExitSeconds);
  const StopWaker waker;
  OSErr result = noErr;
  for (;;) {
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) {
      result = connectionInvalid;
      break;
    }
    if (processed > 0) {
      continue;
    }
    if (gStopGeneration.load() != generation) {
      break;
    }
    std::optional<std::uint64_t> slice;
    if (waker.fd() < 0) {
      slice = kServerSliceUsec;
    }
    if (idleExitSeconds != 0) {
      const auto idle = Clock::now() - state.lastRequest;
      if (idle >= idleLimit) {
        break;
      }
      const auto left =
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(idleLimit - idle).count()) +
          1;
      slice = slice ? std::min(*slice, left) : left;
    }
    if (waitForServer(bus.get(), waker.fd(), slice) < 0) {
      result = connectionInvalid;
      break;
    }
  }
  if (result == noErr) {
    // Give the name up first: whatever the bus routed to this connection
    // before that is still answered below, and later senders start a new
    // instance by activation instead of waiting on one that is leaving.
    sd_bus_release_name(bus.get(), name);
    while (sd_bus_process(bus.get(), nullptr) > 0) {
    }
  }
  slot.reset();
  return result;
}

}  // namespace

}  // namespace qz::ae

using namespace qz::ae;

extern "C" {

AEIdleUPP NewAEIdleUPP(AEIdleProcPtr userRoutine) {
  return userRoutine;
}

void DisposeAEIdleUPP(AEIdleUPP /*userUPP*/) {}

AEEventHandlerUPP NewAEEventHandlerUPP(AEEventHandlerProcPtr userRoutine) {
  return userRoutine;
}

void DisposeAEEventHandlerUPP(AEEventHandlerUPP /*userUPP*/) {}

OSErr AESend(const AppleEvent *theAppleEvent, AppleEvent *reply, AESendMode sendMode,
             AESendPriority /*sendPriority*/, SInt32 timeOutInTicks, AEIdleUPP idleProc,
             AEFilterUPP /*filterProc*/) {
  AEInitializeDesc(reply);
  if (theAppleEvent == nullptr) {
    return errAENotAEDesc;
  }
  const Node &event = nodeOf(*theAppleEvent);
  if (event.kind != Kind::Event) {
    return errAENotAppleEvent;
  }
  const int mode = sendMode & 3;
  if (mode != kAENoReply && mode != kAEWaitReply) {
    return errAEUnknownSendMode;
  }
  if (mode == kAEWaitReply && reply == nullptr) {
    return paramErr;
  }
  const Entry *address = find(event.attributes, keyAddressAttr);
  if (address == nullptr || address->type != typeApplSignature ||
      address->node.kind != Kind::Bytes) {
    return errAEUnknownAddressType;
  }
  const auto signature = valueOf<OSType>(address->node.bytes);
  if (!signature) {
    return errAEUnknownAddressType;
  }
  AppleEvent received{typeNull, nullptr};
  OSErr err =
      guarded([&] { return send(event, *signature, &received, mode, timeOutInTicks, idleProc); });
  if (err == noErr && reply != nullptr) {
    *reply = received;
  } else {
    AEDisposeDesc(&received);
  }
  return err;
}

OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID,
                            AEEventHandlerUPP handler, SRefCon handlerRefcon,
                            Boolean /*isSysHandler*/) {
  if (handler == nullptr) {
    return paramErr;
  }
  return guarded([&] {
    handlers().install(theAEEventClass, theAEEventID, Handler{handler, handlerRefcon});
    return OSErr{noErr};
  });
}

OSErr AERemoveEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID,
                           AEEventHandlerUPP handler, Boolean /*isSysHandler*/) {
  return handlers().remove(theAEEventClass, theAEEventID, handler) ? OSErr{noErr}
                                                                   : OSErr{errAEHandlerNotFound};
}

OSErr QZAERunServerNotifying(OSType signature, UInt32 idleExitSeconds, QZAEServerReadyProc ready,
                             void *context) {
  return guarded([&] { return runServer(signature, idleExitSeconds, ready, context); });
}

OSErr QZAERunServer(OSType signature, UInt32 idleExitSeconds) {
  return QZAERunServerNotifying(signature, idleExitSeconds, nullptr, nullptr);
}

void QZAEStopServers(void) {
  gStopGeneration.fetch_add(1);
  wakeServers();
}

}  // extern "C"
