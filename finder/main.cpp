// qz-finder: the file-manager service. Owns the bus name of the signature
// 'MACS', answers the get-comment and set-comment events, and leaves by
// itself once no event has come for a while. D-Bus starts it on demand.
#include "CommentHandlers.h"
#include "carbon/AEInteraction.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr UInt32 kDefaultIdleExitSeconds = 30;
constexpr unsigned long kMaxIdleExitSeconds = 24UL * 60 * 60;

void printUsage(FILE *to) {
  std::fputs(
      "Usage: qz-finder [--idle-exit SECONDS]\n"
      "Answers comment requests for files and folders on the session bus.\n"
      "  --idle-exit SECONDS  leave after SECONDS without a request (default 30; 0: never)\n",
      to);
}

bool parseSeconds(const char *text, UInt32 *seconds) {
  // strtoul itself would skip leading spaces and take a sign, turning "-1" into a huge value, so
  // the first character must be a digit. This also refuses the empty text.
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  char *end = nullptr;
  // strtoul sets errno only on failure, so an older value has to be cleared for the test below to
  // mean overflow.
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Trailing characters are refused ("30s" stops at the 's'), and 86400 is the largest value
  // taken. *seconds is written only after these tests pass.
  if (errno != 0 || *end != '\0' || value > kMaxIdleExitSeconds) {
    return false;
  }
  *seconds = static_cast<UInt32>(value);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  UInt32 idleExitSeconds = kDefaultIdleExitSeconds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return EXIT_SUCCESS;
    }
    const char *value = nullptr;
    // As the last argument, "--idle-exit" has no value to take, so value stays null and the usage
    // error below follows.
    if (arg == "--idle-exit" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.rfind("--idle-exit=", 0) == 0) {
      value = argv[i] + std::strlen("--idle-exit=");
    }
    if (value == nullptr || !parseSeconds(value, &idleExitSeconds)) {
      std::fprintf(stderr, "qz-finder: bad argument: %s\n", arg.c_str());
      printUsage(stderr);
      return 2;
    }
  }
  // The handlers go in before the server runs, so the first event already finds them.
  if (qz::finder::installCommentHandlers() != noErr) {
    return EXIT_FAILURE;
  }
  const OSType finderSignature = QZ_FOURCC('M', 'A', 'C', 'S');
  return QZAERunServer(finderSignature, idleExitSeconds) == noErr ? EXIT_SUCCESS : EXIT_FAILURE;
}
