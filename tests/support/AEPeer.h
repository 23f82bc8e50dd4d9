// A peer of the test's own for the Apple event tests: a server in a forked
// child that owns its bus name on the test's private session bus.
#pragma once

#include "carbon/AEInteraction.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {

// A peer in a forked child, answering eventClass/eventID with handler and
// serving signature for at most serveSeconds. Returns once the child owns its
// bus name: the child's pid, or -1 when it did not come up within 10 s (the
// child is then killed and reaped). The caller reaps a returned child.
inline pid_t forkPeer(OSType signature, AEEventClass eventClass, AEEventID eventID,
                      AEEventHandlerProcPtr handler, UInt32 serveSeconds = 30) {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (child == 0) {
    close(ready[0]);
    AEInstallEventHandler(eventClass, eventID, handler, nullptr, false);
    QZAERunServerNotifying(
        signature, serveSeconds, [](void *fd) { (void)!write(*static_cast<int *>(fd), "r", 1); },
        &ready[1]);
    _exit(1);
  }
  close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  char byte = 0;
  const bool up = poll(&pfd, 1, 10'000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!up) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

}  // namespace qz::test
