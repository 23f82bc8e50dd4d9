// The alert on the controlling terminal.
#include "TerminalAlert_p.h"
#include "corefoundation/FileIO_p.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace qz::appkit {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Reads until Enter (line feed, or carriage return on a raw terminal), the
// end of input or an error.
void waitForEnter(int fd) {
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || c == '\n' || c == '\r') {
      return;
    }
  }
}

}  // namespace

std::string terminalSafe(const std::string &utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7F) {
      if (byte == '\t' || byte == '\n') {
        out.push_back(static_cast<char>(byte));
      } else {
        out += kReplacement;
      }
    } else if (byte == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (CSI among them).
      out += kReplacement;
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

bool runTerminalAlert(const std::string &title, const std::string &message,
                      const std::string &button) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string text;
  for (const std::string *line : {&title, &message}) {
    if (!line->empty()) {
      text += terminalSafe(*line);
      text += '\n';
    }
  }
  text += "[" + terminalSafe(button) + "] ";
  const bool written = qz::fileio::writeAll(fd, text);
  if (written) {
    waitForEnter(fd);
  }
  close(fd);
  return written;
}

}  // namespace qz::appkit
