/*
 * Gives the finder tests two things: answers about who owns a name on the session bus, obtained by
 * running dbus-send and reading /proc, and an Apple event peer served from a thread of the test
 * process. Constructing the peer installs its handlers, starts the thread and blocks until the
 * server reports ready, ends, or the wait runs out. Events then reach the test's responder through
 * a static handler that gets the object as its refcon. The destructor undoes this in reverse, so a
 * peer must outlive the sends it answers.
 */
#include "FinderTestSupport.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <vector>

#include "TestSupport.h"

namespace qz::finder::test {

unsigned nameOwnerPid(const std::string &busName) {
  const auto result = qz::test::runCommand(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
       "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
       "string:" + busName},
      {}, "", 10);
  if (result.exitCode != 0) {
    return 0;
  }
  const size_t at = result.out.find("uint32 ");
  if (at == std::string::npos) {
    return 0;
  }
  // Skips the 7 characters of "uint32 "; stoul stops at the first non-digit, so "uint32 4711"
  // followed by a line end gives 4711.
  return static_cast<unsigned>(std::stoul(result.out.substr(at + 7)));
}

std::string executableOf(unsigned pid) {
  std::string target(PATH_MAX, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminator, so its count alone sets the length of the result.
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) {
    return {};
  }
  target.resize(static_cast<size_t>(n));
  return target;
}

bool waitForNameOwner(const std::string &busName, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (nameOwnerPid(busName) != 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string finderBusName() {
  char name[kQZAEBusNameMax];
  QZAEBusNameForSignature(gFinderSignature, name);
  return name;
}

std::string finderExecutable() { return qz::test::binaryDir() + "/bin/qz-finder"; }

PeerServer::PeerServer(OSType signature, Responder respond) : respond_(std::move(respond)) {
  handler_ = NewAEEventHandlerUPP(handle);
  EXPECT_EQ(AEInstallEventHandler(kAECoreSuite, kAEGetData, handler_, this, FALSE), noErr);
  EXPECT_EQ(AEInstallEventHandler(kAECoreSuite, kAESetData, handler_, this, FALSE), noErr);
  thread_ = std::thread([this, signature] {
    const OSErr err = QZAERunServerNotifying(signature, 0, onReady, this);
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    EXPECT_EQ(err, noErr) << "the test's peer could not serve";
    readyChanged_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  // finished_ also ends the wait, so a server that fails at once is reported without 20 seconds of
  // delay.
  readyChanged_.wait_for(lock, std::chrono::seconds(20), [this] { return ready_ || finished_; });
  EXPECT_TRUE(ready_) << "the test's peer did not come up on the private bus";
}

PeerServer::~PeerServer() {
  // The thread uses respond_, the mutex and the handlers, so it has to end before they go.
  QZAEStopServers();
  if (thread_.joinable()) {
    thread_.join();
  }
  AERemoveEventHandler(kAECoreSuite, kAEGetData, handler_, FALSE);
  AERemoveEventHandler(kAECoreSuite, kAESetData, handler_, FALSE);
  DisposeAEEventHandlerUPP(handler_);
}

bool PeerServer::waitForReceived(int count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received_.load() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return received_.load() >= count;
}

OSErr PeerServer::handle(const AppleEvent *event, AppleEvent *reply, SRefCon refcon) {
  auto *self = static_cast<PeerServer *>(refcon);
  // Counted before the responder runs: waitForReceived can return while the reply is still being
  // filled.
  ++self->received_;
  return self->respond_(event, reply);
}

void PeerServer::onReady(void *context) {
  auto *self = static_cast<PeerServer *>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->ready_ = true;
  self->readyChanged_.notify_all();
}

}  // namespace qz::finder::test
