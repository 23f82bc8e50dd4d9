// Loads libqzkeywords with dlopen (the probe links none of the project's
// libraries), tags a file through the kit's entry points, dlcloses the
// library and prints which of the project's libraries /proc/self/maps
// still lists, twice over (the second load must work as the first).
//   unload_probe LIBRARY FILE main|thread
// "thread" makes the calls on a thread that ends before the dlclose.
// Output lines: "tagged N" (the status of AddKeywordToFile, -1 when the
// keywords did not read back), then
// "mapped: NAMES" after each dlclose (empty when nothing stays) and
// "threads: N", the threads the process has then.
#include "carbon/Files.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "kit/QZKeywordsKit.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

#define QZ_NAME_TEXT(name) #name
// The symbol a familiar name stands for (QZPlatformNames.h maps it).
#define QZ_SYMBOL(name) QZ_NAME_TEXT(name)

template <typename Function> Function bound(void *library, const char *name) {
  void *address = ::dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "no %s in the library\n", name);
    std::exit(3);
  }
  Function function = nullptr;
  std::memcpy(&function, &address, sizeof function);
  return function;
}

std::string projectLibrariesMapped() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    for (const char *name : {"libqzkeywords.so", "libqzplatform.so"}) {
      if (line.find(name) != std::string::npos) {
        names.insert(name);
      }
    }
  }
  std::string joined;
  for (const std::string &name : names) {
    joined += (joined.empty() ? "" : " ") + name;
  }
  return joined;
}

// The threads of this process (the library leaves none behind).
size_t threadCount() {
  size_t count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

int tag(void *library, const char *path) {
  const auto makeRef = bound<decltype(&FSPathMakeRef)>(library, QZ_SYMBOL(FSPathMakeRef));
  const auto makeString =
      bound<decltype(&CFStringCreateWithCString)>(library, QZ_SYMBOL(CFStringCreateWithCString));
  const auto release = bound<decltype(&CFRelease)>(library, QZ_SYMBOL(CFRelease));
  const auto count = bound<decltype(&CFArrayGetCount)>(library, QZ_SYMBOL(CFArrayGetCount));
  const auto add = bound<decltype(&AddKeywordToFile)>(library, "AddKeywordToFile");
  const auto read = bound<decltype(&GetKeywordsForFile)>(library, "GetKeywordsForFile");
  FSRef ref{};
  if (makeRef(reinterpret_cast<const UInt8 *>(path), &ref, nullptr) != noErr) {
    return -1;
  }
  CFStringRef keyword = makeString(nullptr, "Beach", kCFStringEncodingUTF8);
  int status = add(ref, keyword);
  release(keyword);
  CFArrayRef keywords = read(ref);
  if (keywords == nullptr || count(keywords) < 1) {
    status = -1;
  }
  if (keywords != nullptr) {
    release(keywords);
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    return 2;
  }
  const bool onThread = std::strcmp(argv[3], "thread") == 0;
  for (int round = 0; round < 2; ++round) {
    void *library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "%s\n", ::dlerror());
      return 3;
    }
    int status = -1;
    if (onThread) {
      std::thread worker([&] { status = tag(library, argv[2]); });
      worker.join();
    } else {
      status = tag(library, argv[2]);
    }
    std::printf("tagged %d\n", status);
    if (::dlclose(library) != 0) {
      std::fprintf(stderr, "%s\n", ::dlerror());
      return 3;
    }
    std::printf("mapped: %s\n", projectLibrariesMapped().c_str());
    std::printf("threads: %zu\n", threadCount());
    std::fflush(stdout);
  }
  return 0;
}
