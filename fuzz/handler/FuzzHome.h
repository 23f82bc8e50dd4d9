// What the handler's fuzz targets share: the invariant check, and a home
// folder of their own whose keyword preferences file each input becomes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdlib.h>
#include <string>

namespace qzfuzz {

inline void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
  }
}

// The folder the test run names for scratch files, else /tmp.
inline std::string scratchFolder() {
  const char *base = getenv("QZ_TEST_BINARY_DIR");
  return base != nullptr ? base : "/tmp";
}

inline std::string &homeFolder() {
  static std::string home;
  return home;
}

// A fresh folder "<name>-XXXXXX" in the first of folders where one can be
// made, removed at exit, with its Library/Preferences folder; it becomes
// HOME. Answers the path of the keyword preferences file in it.
inline std::string makeHome(const std::string &name, std::initializer_list<std::string> folders) {
  for (const std::string &folder : folders) {
    std::string templ = folder + "/" + name + "-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) {
      homeFolder() = templ;
      break;
    }
  }
  check(!homeFolder().empty(), "no temporary home");
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(homeFolder(), ignored);
  });
  const std::string preferences = homeFolder() + "/Library/Preferences";
  std::filesystem::create_directories(preferences);
  setenv("HOME", homeFolder().c_str(), 1);
  return preferences + "/com.qz.Tessaly.keywords.plist";
}

// The input as the file at path, replacing what it held; whether it was
// written.
inline bool writeInput(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace qzfuzz
