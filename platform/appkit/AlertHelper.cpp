// qz-alert, the alert's helper process: shows the GTK 3 dialog of the alert
// module for a process that must not load GTK 3 itself (one that runs
// GTK 4 or Qt, or no toolkit at all), and exits once it is dismissed.
//
//   qz-alert TITLE MESSAGE BUTTON
//
// The three texts are well-formed UTF-8 and plain text. Exit status: 0 the
// dialog was shown and dismissed, 3 no display could be opened (nothing
// shown), 2 a wrong call.
#include "AlertModule_p.h"

#include <clocale>
#include <cstdio>
#include <unistd.h>

extern "C" int QZAlertGtkRun(const char *title, const char *message, const char *button);

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TITLE MESSAGE BUTTON\n", argc > 0 ? argv[0] : "qz-alert");
    return 2;
  }
  // The user's locale, as the host that asked has it (the module leaves the
  // locale to the process).
  std::setlocale(LC_ALL, "");
  const int shown = QZAlertGtkRun(argv[1], argv[2], argv[3]);
  std::fflush(stdout);
  std::fflush(stderr);
  // GTK's caches are not torn down: nothing is left to run at exit.
  _exit(shown != 0 ? QZ_ALERT_HELPER_SHOWN : QZ_ALERT_HELPER_NO_DISPLAY);
}
