/* Hearing of keyword-list changes in a GLib main loop (as a GTK application
 * has): the observer's descriptor is a source of the loop.
 *
 *   observer-glib [COUNT]
 *
 * Prints a line each time the user's keyword list changes and ends after
 * COUNT changes (never, when COUNT is 0 or missing). */
#include "engine/QZListObserver.h"

#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
  GMainLoop *loop;
  QZListObserver *observer;
  long count;
  long wanted;
  int result;
} Watch;

static void changed(void *context) {
  Watch *watch = context;
  ++watch->count;
  /* A real host would read the list again here (QZListCopyEntries). */
  printf("the keyword list changed\n");
  fflush(stdout);
  if (watch->wanted != 0 && watch->count >= watch->wanted) {
    g_main_loop_quit(watch->loop);
  }
}

/* Called by the loop whenever the descriptor is readable. */
static gboolean readable(gint fd, GIOCondition condition, gpointer data) {
  (void)fd;
  (void)condition;
  Watch *watch = data;
  if (QZListObserverDispatch(watch->observer) != kQZStatusOK) {
    fprintf(stderr, "observer-glib: the session bus is gone\n");
    watch->result = 1;
    g_main_loop_quit(watch->loop);
    return G_SOURCE_REMOVE; /* the descriptor would stay readable */
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  Watch watch = {g_main_loop_new(NULL, FALSE), NULL, 0, argc > 1 ? strtol(argv[1], NULL, 10) : 0,
                 0};
  const QZStatus status = QZListObserverCreate(changed, &watch, &watch.observer);
  if (status != kQZStatusOK) {
    fprintf(stderr, "observer-glib: cannot observe the keyword list: %s\n",
            QZStatusMessage(status));
    g_main_loop_unref(watch.loop);
    return 1;
  }
  const guint source =
      g_unix_fd_add(QZListObserverGetDescriptor(watch.observer), G_IO_IN, readable, &watch);
  printf("listening\n");
  fflush(stdout);

  g_main_loop_run(watch.loop);

  if (watch.result == 0) {
    g_source_remove(source); /* before the observer and its descriptor go */
  }
  QZListObserverRelease(watch.observer);
  g_main_loop_unref(watch.loop);
  return watch.result;
}
