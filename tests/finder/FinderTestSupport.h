// Helpers of the comment tests: file references, comments through the real
// service, a peer of the test's own on the private bus, and the bus's view
// of who owns a name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "carbon/AEInteraction.h"
#include "corefoundation/CFRef.h"
#include "finder_comments/FinderComments.h"

namespace qz::finder::test {

inline constexpr const char kCommentXattr[] = "user.xdg.comment";

inline FSRef refFor(const std::string &path) {
  FSRef ref{};
  const OSStatus err = FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &ref, nullptr);
  EXPECT_EQ(err, noErr) << "no file reference for " << path;
  return ref;
}

// Counts its calls, so a test sees whether a send waited.
inline std::atomic<int> gIdleCalls{0};
inline Boolean countingIdle(EventRecord * /*event*/, SInt32 * /*sleep*/, RgnHandle * /*rgn*/) {
  ++gIdleCalls;
  return FALSE;
}

struct CommentResult {
  OSErr err = noErr;
  std::optional<std::string> comment;  // UTF-8; set when a string came back
};

inline CommentResult getComment(const FSRef &ref) {
  CFStringRef comment = nullptr;
  CommentResult result;
  result.err = GetCommentCFString(&ref, &comment, MyAEIdlingFunction);
  if (comment != nullptr) {
    result.comment = qz::toUTF8(comment);
    CFRelease(comment);
  }
  return result;
}

inline OSErr setComment(const FSRef &ref, const std::string &utf8) {
  CFRef<CFStringRef> text = qz::makeString(utf8);
  EXPECT_TRUE(text) << "test text is not UTF-8";
  return SetCommentCFString(&ref, text.get(), MyAEIdlingFunction);
}

// The process id owning a bus name on the current session bus, or 0.
unsigned nameOwnerPid(const std::string &busName);
// The executable of a process (its /proc/<pid>/exe), or "".
std::string executableOf(unsigned pid);
// Waits (up to timeoutSeconds) until someone owns the name.
bool waitForNameOwner(const std::string &busName, int timeoutSeconds);

// The file-manager service's bus name, and qz-finder of the build tree.
std::string finderBusName();
std::string finderExecutable();

// A peer of the test's own answering 'core'/'getd' and 'core'/'setd' for
// another signature, on a thread of the test process. respond fills the
// reply as the test needs; received counts the events that arrived.
class PeerServer {
public:
  using Responder = std::function<OSErr(const AppleEvent *event, AppleEvent *reply)>;
  PeerServer(OSType signature, Responder respond);
  ~PeerServer();
  PeerServer(const PeerServer &) = delete;
  PeerServer &operator=(const PeerServer &) = delete;
  bool ready() const { return ready_; }
  int received() const { return received_.load(); }
  // Waits until count events have arrived (or a few seconds have passed).
  bool waitForReceived(int count) const;

private:
  static OSErr handle(const AppleEvent *event, AppleEvent *reply, SRefCon refcon);
  static void onReady(void *context);

  Responder respond_;
  AEEventHandlerUPP handler_ = nullptr;
  std::atomic<int> received_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable readyChanged_;
  bool ready_ = false;
  bool finished_ = false;
};

}  // namespace qz::finder::test
