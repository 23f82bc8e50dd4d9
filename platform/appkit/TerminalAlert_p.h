// The alert on the controlling terminal, for processes without a display.
#pragma once

#include <string>

namespace qz::appkit {

// Writes the texts (UTF-8) to /dev/tty and waits for Enter there. False,
// at once, when the process has no controlling terminal or the texts could
// not be written to it.
bool runTerminalAlert(const std::string &title, const std::string &message,
                      const std::string &button);

// The text as it is written to a terminal: tab and line feed stay, every
// other control character (C0, DEL, C1) shows as U+FFFD, so text from
// outside can never drive the terminal (move the cursor, retitle the
// window, rewrite what was shown). Input must be well-formed UTF-8.
std::string terminalSafe(const std::string &utf8);

}  // namespace qz::appkit
