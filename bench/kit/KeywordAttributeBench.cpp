// Add, remove and read through the kit entry points beside their floor: the
// same attribute system calls issued bare, on the same kind of file. The
// entry points include reference resolution, the file lock and the text work.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "carbon/Files.h"
#include "corefoundation/CFRef.h"
#include "kit/QZKeywordsKit.h"

namespace {

constexpr char kKeywords[] = "user.QZKeywords";
// Created and removed again by the floors. XATTR_CREATE fails on an existing attribute, so each
// creation needs its removal before the next.
constexpr char kProbe[] = "user.qztempkey";
constexpr char kStart[] = "Beach;Sun;Family;Vacation;";

// Owns one temporary file, named under QZ_BENCH_DIR or the current folder and unlinked at the end.
// The reference is made once, after mkstemp has created the file.
class BenchFile {
public:
  BenchFile() {
    const char *base = getenv("QZ_BENCH_DIR");
    path_ = std::string(base != nullptr ? base : ".") + "/qz-kit-bench-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    if (fd >= 0) {
      ::close(fd);
    }
    reset();
    FSPathMakeRef(reinterpret_cast<const UInt8 *>(path_.c_str()), &ref_, nullptr);
  }
  ~BenchFile() { ::unlink(path_.c_str()); }
  BenchFile(const BenchFile &) = delete;
  BenchFile &operator=(const BenchFile &) = delete;

  void reset(const char *value = kStart) const {
    ::setxattr(path_.c_str(), kKeywords, value, strlen(value), 0);
  }
  const char *path() const { return path_.c_str(); }
  const FSRef &ref() const { return ref_; }

private:
  std::string path_;
  FSRef ref_{};
};

// The bare calls of one read of the value: size query, then the read.
std::string bareRead(const char *path) {
  // A missing attribute gives -1 and an empty one 0; both skip the second call and return an empty
  // string.
  const ssize_t size = ::lgetxattr(path, kKeywords, nullptr, 0);
  // The starting value of 26 bytes gets a buffer of 27, and the resize below cuts it to the 26
  // read.
  std::string buffer(static_cast<size_t>(size > 0 ? size : 0) + 1, '\0');
  const ssize_t n = size > 0 ? ::lgetxattr(path, kKeywords, buffer.data(), static_cast<size_t>(size)) : 0;
  buffer.resize(static_cast<size_t>(n > 0 ? n : 0));
  return buffer;
}

void BM_Add_Kit(benchmark::State &state) {
  const BenchFile file;
  // Made before the loop, so that building the string is not timed.
  const auto keyword = qz::makeString("Sky");
  for (auto _ : state) {
    benchmark::DoNotOptimize(AddKeywordToFile(file.ref(), keyword.get()));
    // The constructor sets the value for the first pass; this untimed reset prepares the next one,
    // so "Sky" is absent each time.
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
}

void BM_Add_Floor(benchmark::State &state) {
  const BenchFile file;
  for (auto _ : state) {
    ::setxattr(file.path(), kProbe, "qztempvalue", 11, XATTR_CREATE);
    ::removexattr(file.path(), kProbe);
    std::string value = bareRead(file.path());
    // The stored value ends in ';', so appending gives a whole new element: 26 + 4 = 30 bytes to
    // write.
    value += "Sky;";
    benchmark::DoNotOptimize(::setxattr(file.path(), kKeywords, value.data(), value.size(), 0));
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
}

void BM_Remove_Kit(benchmark::State &state) {
  const BenchFile file;
  const auto keyword = qz::makeString("sun");
  for (auto _ : state) {
    benchmark::DoNotOptimize(RemoveKeywordFromFile(file.ref(), keyword.get()));
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
}

void BM_Remove_Floor(benchmark::State &state) {
  const BenchFile file;
  for (auto _ : state) {
    ::setxattr(file.path(), kProbe, "qztempvalue", 11, XATTR_CREATE);
    ::removexattr(file.path(), kProbe);
    std::string value = bareRead(file.path());
    ::setxattr(file.path(), kProbe, "qztempvalue", 11, XATTR_CREATE);
    // This second read is there for its cost alone; the edit below works on the value from the
    // first.
    benchmark::DoNotOptimize(bareRead(file.path()));
    ::removexattr(file.path(), kProbe);
    // "Sun;" is found at 6, and erasing 4 bytes leaves "Beach;Family;Vacation;". The reset at the
    // end of each pass is essential: without it find would return npos and erase would throw.
    value.erase(value.find("Sun;"), 4);
    benchmark::DoNotOptimize(::setxattr(file.path(), kKeywords, value.data(), value.size(), 0));
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
}

void BM_Read_Kit(benchmark::State &state) {
  const BenchFile file;
  for (auto _ : state) {
    CFArrayRef keywords = GetKeywordsForFile(file.ref());
    benchmark::DoNotOptimize(keywords);
    // The caller owns the array, so it is released inside the timed loop; CFRelease must not be
    // given null.
    if (keywords != nullptr) {
      CFRelease(keywords);
    }
  }
}

void BM_Read_Floor(benchmark::State &state) {
  const BenchFile file;
  for (auto _ : state) {
    ::setxattr(file.path(), kProbe, "qztempvalue", 11, XATTR_CREATE);
    // Read while the probe attribute is in place, so the pass makes four calls: create, size
    // query, read, remove.
    benchmark::DoNotOptimize(bareRead(file.path()));
    ::removexattr(file.path(), kProbe);
  }
}

// Each kit benchmark is registered just before its floor, so the two stand together in the
// results.
BENCHMARK(BM_Add_Kit);
BENCHMARK(BM_Add_Floor);
BENCHMARK(BM_Remove_Kit);
BENCHMARK(BM_Remove_Floor);
BENCHMARK(BM_Read_Kit);
BENCHMARK(BM_Read_Floor);

}  // namespace

BENCHMARK_MAIN();
