// Hearing of keyword-list changes in a Qt event loop (QZListObserverQt.h).
//
//   observer-qt [COUNT]
//
// Prints a line each time the user's keyword list changes and ends after
// COUNT changes (never, when COUNT is 0 or missing). A QCoreApplication is
// enough; a QApplication works the same.
#include "QZListObserverQt.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  long count = 0;
  QZListObserverQt observer(
      [&] {
        ++count;
        // A real host would read the list again here (QZListCopyEntries).
        std::printf("the keyword list changed\n");
        std::fflush(stdout);
        if (wanted != 0 && count >= wanted) {
          QCoreApplication::exit(0);
        }
      },
      [] {
        std::fprintf(stderr, "observer-qt: the session bus is gone\n");
        QCoreApplication::exit(1);
      });
  if (!observer.ok()) {
    std::fprintf(stderr, "observer-qt: cannot observe the keyword list: %s\n",
                 QZStatusMessage(observer.status()));
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}
