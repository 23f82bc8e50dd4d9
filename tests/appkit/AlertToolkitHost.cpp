// A host for the alert tests that runs a toolkit other than GTK 3, or none:
// built as qz_alert_gtk4_host (QZ_HOST_GTK4: a GTK 4 application with a
// window of its own on screen) and as qz_alert_plain_host (no toolkit).
// It shows one error alert through the handler, then prints whether GTK 3
// was ever mapped into the process and "returned".
//
//   HOST TITLE MESSAGE
//
// Exit status 0, or 3 when the GTK 4 host cannot open its display.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#ifdef QZ_HOST_GTK4
#include <gtk/gtk.h>
#endif

#include "corefoundation/CFRef.h"
#include "keyword_handler/QZKeywordHandler.h"

namespace {

bool mapped(const std::string &fragment) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(fragment) != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TITLE MESSAGE\n", argv[0]);
    return 2;
  }
#ifdef QZ_HOST_GTK4
  if (!gtk_init_check()) {
    std::printf("no display\n");
    return 3;
  }
  GtkWidget *window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "GTK 4 host window");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_present(GTK_WINDOW(window));
  // Until the window is on screen (GTK 4 keeps its frame clock busy, so
  // "nothing pending" may never come).
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!gtk_widget_get_mapped(window) && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      g_usleep(10000);
    }
  }
  std::printf("gtk4 running\n");
  std::fflush(stdout);
#endif
  QZKeywordHandler::sharedKeywordMarker()->displayErrorTitle_description(
      qz::makeString(argv[1]).get(), qz::makeString(argv[2]).get());
  std::printf("gtk3 mapped=%d\n", mapped("libgtk-3") ? 1 : 0);
  std::printf("returned\n");
#ifdef QZ_HOST_GTK4
  // GTK 4 (and the GL drivers it opens) free nothing at exit; the leak check
  // of a sanitized build is for the plain host, whose memory is all ours.
  std::fflush(stdout);
  _exit(0);
#else
  return 0;
#endif
}
