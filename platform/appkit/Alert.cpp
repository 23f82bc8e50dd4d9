// The modal alert: a GTK dialog when there is a display, else the
// controlling terminal, else nothing. GTK lives in a module of its own,
// loaded on the first alert that has a display, so that loading the layer
// needs no display and a process that never shows an alert never maps GTK.
#include "Alert.h"

#include "AlertModule_p.h"
#include "TerminalAlert_p.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string>
#include <vector>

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

// The module's entry, loaded once; null when the module is missing or
// broken (the terminal form is taken instead). The module stays loaded:
// GTK cannot be unloaded.
QZAlertGtkRunFunction gtkAlert() {
  static const QZAlertGtkRunFunction entry = []() -> QZAlertGtkRunFunction {
    Dl_info info{};
    if (dladdr(&kLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) {
      return nullptr;
    }
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
           QZ_ALERT_GTK_MODULE;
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
      const QZAlertGtkRunFunction run = gtkAlert();
      shown =
          run != nullptr && run(titleText.c_str(), messageText.c_str(), buttonText.c_str()) != 0;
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
