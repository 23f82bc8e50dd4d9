/*
 * Gathers language names from environment variables into a vector of strings, then copies them
 * into a new CFArray. Every name goes through addLocale, which strips, splits and drops
 * duplicates, so the order of the calls is the order of preference.
 */
#include "Languages.h"

#include "Guarded_p.h"
#include "corefoundation/CFRef.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// "de_DE.UTF-8@euro" gives "de_DE" then "de"; "C" and "POSIX" give nothing.
void addLocale(std::string_view locale, std::vector<std::string> &languages) {
  const size_t cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) {
    locale = locale.substr(0, cut);
  }
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    return;
  }
  auto add = [&](std::string_view name) {
    // The first mention keeps its place: LANGUAGE "de:en" with LANG "de_DE.UTF-8" gives "de",
    // "en", "de_DE".
    for (const std::string &known : languages) {
      if (known == name) {
        return;
      }
    }
    languages.emplace_back(name);
  };
  add(locale);
  const size_t territory = locale.find_first_of("_-");
  // A leading separator would otherwise add an empty language.
  if (territory != std::string_view::npos && territory > 0) {
    add(locale.substr(0, territory));
  }
}

}  // namespace

static CFArrayRef QZCopyUserLanguagesBody(void) {
  std::vector<std::string> languages;
  if (const char *list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      addLocale(rest.substr(0, colon), languages);
      // Without the npos test, colon + 1 would wrap to 0 and the last entry would be read forever.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      addLocale(value, languages);
      // The first variable set decides even when it offers nothing: LC_ALL=C hides LANG.
      break;
    }
  }
  CFMutableArrayRef result = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const std::string &language : languages) {
    if (auto name = qz::makeString(language)) {
      CFArrayAppendValue(result, name.get());
    }
  }
  return result;
}

// The exported functions: their bodies above, guarded.
CFArrayRef QZCopyUserLanguages(void) {
  return qz::guarded<CFArrayRef>(nullptr, [&] { return QZCopyUserLanguagesBody(); });
}
