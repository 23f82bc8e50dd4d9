// The modal alert: a GTK dialog when there is a display, else the
// controlling terminal, else nothing. GTK 3 is loaded into the process only
// where the process runs GTK 3 already (a module of its own, loaded on the
// first alert); any other process (GTK 4, Qt, no toolkit) gets the same
// dialog from a helper process, so that no second toolkit ever meets the
// host's in one process, and loading the layer never maps GTK.
#include "Alert.h"

#include "AlertModule_p.h"
#include "TerminalAlert_p.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// What the thread's last alert answered.
thread_local bool lastAlertShown = false;

// Any object of this library: dladdr names the file it was loaded from.
const char kLibraryAnchor = 0;

// The UTF-8 form of the text, every unpaired surrogate as U+FFFD so that
// the text still shows; empty for null. Stops at U+0000, as C text does.
std::string displayText(CFStringRef text) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  const CFIndex length = CFStringGetLength(text);
  std::vector<UniChar> units(static_cast<size_t>(length));
  if (length > 0) {
    CFStringGetCharacters(text, CFRangeMake(0, length), units.data());
  }
  auto append = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = units[i];
    if (unit == 0) {
      break;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00U));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append(0xFFFD);
    } else {
      append(unit);
    }
  }
  return out;
}

bool hasDisplay() {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char *value = getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return true;
    }
  }
  return false;
}

// The folder this library was loaded from, with a final "/"; empty when it
// cannot be told.
std::string libraryFolder() {
  Dl_info info{};
  if (dladdr(&kLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether a library of this name is loaded in the process (nothing is
// loaded by asking; RTLD_NOLOAD's own reference is given back).
bool isLoaded(const char *soname) {
  void *handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    dlerror();
    return false;
  }
  dlclose(handle);
  return true;
}

// Whether a symbol of this name is visible in the process.
bool hasSymbol(const char *name) {
  dlerror();
  void *symbol = dlsym(RTLD_DEFAULT, name);
  const bool found = dlerror() == nullptr && symbol != nullptr;
  return found;
}

// Whether the process runs GTK 3 and no other toolkit: only then may the
// dialog be GTK 3 in this process. A toolkit that is not GTK 3 (GTK 4, a
// GTK symbol without GTK 3's library, Qt's widgets or GUI) rules it out:
// loading GTK 3 beside GTK 4 clashes on type names ("cannot register
// existing type 'GtkWidget'") and hangs; beside Qt it would run a second
// event loop against the host's.
bool runsOnlyGtk3() {
  for (const char *other : {"libgtk-4.so.1", "libQt6Widgets.so.6", "libQt5Widgets.so.5",
                            "libQt6Gui.so.6", "libQt5Gui.so.5", "libQtGui.so.4"}) {
    if (isLoaded(other)) {
      return false;
    }
  }
  // A GTK 4 only symbol (gtk_window_present exists in both).
  if (hasSymbol("gtk_window_set_child")) {
    return false;
  }
  return isLoaded("libgtk-3.so.0");
}

enum class HelperOutcome { Shown, NoDisplay, NotRun };

// The kernel takes no single argument longer than 128 KiB: a longer text is
// cut, at a character's start, well below that (no alert shows that much).
std::string asArgument(const std::string &text) {
  constexpr size_t kMostBytes = 64 * 1024;
  if (text.size() <= kMostBytes) {
    return text;
  }
  size_t end = kMostBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

// Runs the helper with the three texts and waits for it: the dialog in a
// process of its own. The helper gets the process's environment (the
// display, the locale), /dev/null as input, the process's output and error,
// default signal dispositions and an empty signal mask, and none of the
// process's other descriptors.
HelperOutcome runHelper(const std::string &title, const std::string &message,
                        const std::string &button) {
  const std::string folder = libraryFolder();
  if (folder.empty()) {
    return HelperOutcome::NotRun;
  }
  const std::string helper = folder + QZ_ALERT_HELPER_FROM_LIB;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return HelperOutcome::NotRun;
  }
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return HelperOutcome::NotRun;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                           SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, signal);
  }
  bool ready =
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  if (ready) {
    std::string texts[] = {asArgument(title), asArgument(message), asArgument(button)};
    std::vector<char *> argv = {const_cast<char *>(helper.c_str()), texts[0].data(),
                                texts[1].data(), texts[2].data(), nullptr};
    ready = posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), environ) == 0;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!ready) {
    return HelperOutcome::NotRun;  // missing, not executable: as without a display
  }
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    // The host reaps its children itself (SIGCHLD ignored, or a handler that
    // waits for any child): the helper has ended, how is not known. It got
    // as far as running; take the dialog as shown rather than show it twice.
    return HelperOutcome::Shown;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == QZ_ALERT_HELPER_SHOWN) {
    return HelperOutcome::Shown;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == QZ_ALERT_HELPER_NO_DISPLAY) {
    return HelperOutcome::NoDisplay;
  }
  return HelperOutcome::NotRun;  // it failed (or was killed) before showing
}

// The module's entry, loaded once; null when the module is missing or
// broken (the terminal form is taken instead). The module stays loaded:
// GTK cannot be unloaded.
QZAlertGtkRunFunction gtkAlert() {
  static const QZAlertGtkRunFunction entry = []() -> QZAlertGtkRunFunction {
    const std::string folder = libraryFolder();
    if (folder.empty()) {
      return nullptr;
    }
    const std::string path = folder + QZ_MODULE_SUBDIR QZ_ALERT_GTK_MODULE;
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      dlerror();
      return nullptr;
    }
    dlerror();
    void *symbol = dlsym(module, QZ_ALERT_GTK_ENTRY);
    if (dlerror() != nullptr || symbol == nullptr) {
      dlclose(module);
      return nullptr;
    }
    return reinterpret_cast<QZAlertGtkRunFunction>(symbol);
  }();
  return entry;
}

}  // namespace

Boolean QZRunAlertPanel(CFStringRef title, CFStringRef message, CFStringRef button) {
  bool shown = false;
  try {
    const std::string titleText = displayText(title);
    const std::string messageText = displayText(message);
    const std::string buttonText = displayText(button);
    if (hasDisplay()) {
      if (runsOnlyGtk3()) {
        const QZAlertGtkRunFunction run = gtkAlert();
        shown =
            run != nullptr && run(titleText.c_str(), messageText.c_str(), buttonText.c_str()) != 0;
      } else {
        shown = runHelper(titleText, messageText, buttonText) == HelperOutcome::Shown;
      }
    }
    if (!shown) {
      shown = qz::appkit::runTerminalAlert(titleText, messageText, buttonText);
    }
  } catch (...) {
    // Out of memory: no alert can be shown.
    shown = false;
  }
  lastAlertShown = shown;
  return shown;
}

Boolean QZAlertPanelWasShown(void) {
  return lastAlertShown;
}
