/* Hearing of keyword-list changes in a plain poll() loop.
 *
 *   observer-poll [COUNT]
 *
 * Prints a line each time the user's keyword list changes (in any process:
 * the keyword tool, another application) and ends after COUNT changes
 * (never, when COUNT is 0 or missing). The loop could watch the host's own
 * descriptors beside the observer's; nothing runs on another thread. */
#include "engine/QZListObserver.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

static void changed(void *context) {
  long *count = context;
  ++*count;
  /* A real host would read the list again here (QZListCopyEntries). */
  printf("the keyword list changed\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  const long wanted = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
  long count = 0;
  QZListObserver *observer = NULL;
  const QZStatus status = QZListObserverCreate(changed, &count, &observer);
  if (status != kQZStatusOK) {
    fprintf(stderr, "observer-poll: cannot observe the keyword list: %s\n",
            QZStatusMessage(status));
    return 1;
  }
  printf("listening\n");
  fflush(stdout);

  struct pollfd watched = {QZListObserverGetDescriptor(observer), POLLIN, 0};
  int result = 0;
  while (wanted == 0 || count < wanted) {
    if (poll(&watched, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      perror("observer-poll: poll");
      result = 1;
      break;
    }
    if (watched.revents != 0 && QZListObserverDispatch(observer) != kQZStatusOK) {
      /* The session bus went away: nothing more will come. */
      fprintf(stderr, "observer-poll: the session bus is gone\n");
      result = 1;
      break;
    }
  }
  QZListObserverRelease(observer);
  return result;
}
