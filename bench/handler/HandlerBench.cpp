// The handler's per-file operations beside the kit entry point each one
// calls (given a file reference made once), and keyword list queries and an
// edit on lists of 20 and 1,000 entries beside the floor of parsing the same
// file with libplist alone, and beside Python's plistlib reading it.
//
//   QZ_BENCH_DIR=<folder with user attributes> handler_bench
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"
#include "keyword_handler/QZKeywordHandler.h"

namespace {

constexpr char kKeywords[] = "user.QZKeywords";
// Holds "Sun" but no "Travel", so the remove passes name a keyword that is there, in another
// letter case, and the add passes one that is not.
constexpr char kStart[] = "Beach;Sun;Family;Vacation;";

std::string benchDir() {
  const char *base = getenv("QZ_BENCH_DIR");
  return base != nullptr ? base : std::filesystem::current_path().string();
}

// One process-wide set-up: a home of its own and the staged kit, before the
// first use of the class.
struct Setup {
  // The order counts: both variables must be in the environment before sharedKeywordMarker is
  // called, and the preferences folder must exist before a list is stored.
  Setup() {
    home = benchDir() + "/qz-handler-bench-home";
    std::filesystem::create_directories(home + "/Library/Preferences");
    setenv("HOME", home.c_str(), 1);
    setenv("QZKEYWORDS_ROOT", QZ_BENCH_STAGING_ROOT, 1);
    handler = QZKeywordHandler::sharedKeywordMarker();
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so this finds
    // the copy in use and never loads a second one. If there is none, the three pointers stay null
    // and ready skips the benchmarks.
    void *kit = dlopen(QZ_BENCH_KIT_EXECUTABLE, RTLD_NOW | RTLD_NOLOAD);
    if (kit != nullptr) {
      add = reinterpret_cast<AddKeywordToFileProcPtr>(dlsym(kit, "AddKeywordToFile"));
      remove = reinterpret_cast<RemoveKeywordFromFileProcPtr>(dlsym(kit, "RemoveKeywordFromFile"));
      get = reinterpret_cast<GetKeywordsForFileProcPtr>(dlsym(kit, "GetKeywordsForFile"));
      // Gives back only the reference taken by this dlopen; the pointers above depend on the
      // earlier load staying in place.
      dlclose(kit);
    }
  }
  std::string home;
  QZKeywordHandler *handler = nullptr;
  AddKeywordToFileProcPtr add = nullptr;
  RemoveKeywordFromFileProcPtr remove = nullptr;
  GetKeywordsForFileProcPtr get = nullptr;
};

// Built on the first call and shared by every benchmark. Since ready makes that call before a loop
// starts, the calls inside timed loops find it already built.
Setup &setup() {
  static Setup s;
  return s;
}

// A temporary file with its path string and file reference prepared in advance, so that making
// them stays out of the timed loops. Copying is ruled out because two owners would unlink one
// path.
class BenchFile {
public:
  BenchFile() {
    path_ = benchDir() + "/qz-handler-bench-XXXXXX";
    // mkstemp writes the final name over the X's in path_, so the string and the reference must be
    // made after it.
    const int fd = ::mkstemp(path_.data());
    if (fd >= 0) {
      ::close(fd);
    }
    reset();
    pathString_ = qz::makeString(path_);
    const auto url = qz::adopt(CFURLCreateWithFileSystemPath(nullptr, pathString_.get(),
                                                             kCFURLPOSIXPathStyle, false));
    CFURLGetFSRef(url.get(), &ref_);
  }
  ~BenchFile() { ::unlink(path_.c_str()); }
  BenchFile(const BenchFile &) = delete;
  BenchFile &operator=(const BenchFile &) = delete;
  // Flags of 0 create the attribute or replace it, so one call serves both the constructor and the
  // later resets. The length leaves out the terminating null.
  void reset() const { ::setxattr(path_.c_str(), kKeywords, kStart, strlen(kStart), 0); }
  CFStringRef path() const { return pathString_.get(); }
  const FSRef &ref() const { return ref_; }

private:
  std::string path_;
  qz::CFRef<CFStringRef> pathString_;
  FSRef ref_{};
};

// Callers must return at once on false: the error is already recorded in state, and the function
// pointers may be null.
bool ready(benchmark::State &state) {
  Setup &s = setup();
  if (s.handler == nullptr || s.add == nullptr || s.remove == nullptr || s.get == nullptr) {
    state.SkipWithError("the staged kit is not bound");
    return false;
  }
  return true;
}

// --- Per-file operations ------------------------------------------------------

// Runs edit on a file put back to its starting keywords before each pass,
// the putting back left out of the time.
template <typename Edit> void editFreshFile(benchmark::State &state, Edit edit) {
  if (!ready(state)) return;
  BenchFile file;
  for (auto _ : state) {
    // Without the reset, the second pass would add a keyword already present or remove one already
    // gone, which is a different case to time.
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
    benchmark::DoNotOptimize(edit(file));
  }
}

void BM_AddKeyword_Handler(benchmark::State &state) {
  editFreshFile(state, [](const BenchFile &file) {
    return setup().handler->addKeyword_toFile(CFSTR("Travel"), file.path());
  });
}
BENCHMARK(BM_AddKeyword_Handler);

void BM_AddKeyword_Kit(benchmark::State &state) {
  editFreshFile(state, [](const BenchFile &file) { return setup().add(file.ref(), CFSTR("Travel")); });
}
BENCHMARK(BM_AddKeyword_Kit);

void BM_RemoveKeyword_Handler(benchmark::State &state) {
  editFreshFile(state, [](const BenchFile &file) {
    return setup().handler->removeKeyword_fromFile(CFSTR("sun"), file.path());
  });
}
BENCHMARK(BM_RemoveKeyword_Handler);

void BM_RemoveKeyword_Kit(benchmark::State &state) {
  editFreshFile(state, [](const BenchFile &file) { return setup().remove(file.ref(), CFSTR("sun")); });
}
BENCHMARK(BM_RemoveKeyword_Kit);

void BM_KeywordsForFile_Handler(benchmark::State &state) {
  if (!ready(state)) return;
  BenchFile file;
  for (auto _ : state) {
    // Reading leaves the value as it was, so no reset is needed between passes.
    benchmark::DoNotOptimize(setup().handler->keywordsForFile(file.path()));
  }
}
BENCHMARK(BM_KeywordsForFile_Handler);

void BM_KeywordsForFile_Kit(benchmark::State &state) {
  if (!ready(state)) return;
  BenchFile file;
  for (auto _ : state) {
    // The array returned is owned here; adopt releases it at the end of the statement, so its
    // release is part of the measured time.
    benchmark::DoNotOptimize(qz::adopt(setup().get(file.ref())));
  }
}
BENCHMARK(BM_KeywordsForFile_Kit);

// --- The keyword list -----------------------------------------------------------

// Stores a list of count entries through the handler.
void storeList(int count) {
  auto entries = qz::adopt(CFArrayCreateMutable(nullptr, count, &kCFTypeArrayCallBacks));
  // The array and the dictionaries retain what they are given, so the local references may go at
  // the end of each turn.
  for (int i = 0; i < count; ++i) {
    auto entry = qz::adopt(CFDictionaryCreateMutable(nullptr, 6, &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
    const auto name = qz::makeString("Keyword " + std::to_string(i));
    const auto album = qz::makeString("qz.album." + std::to_string(i));
    CFDictionarySetValue(entry.get(), k_KeywordKey, name.get());
    CFDictionarySetValue(entry.get(), k_AlbumIDKey, album.get());
    CFDictionarySetValue(entry.get(), k_DeletableKey, kCFBooleanTrue);
    // Entries 0, 3, 6 and so on are hidden: 7 of 20, or 334 of 1,000, which leaves 13 or 666
    // visible.
    CFDictionarySetValue(entry.get(), k_VisibleKey, i % 3 == 0 ? kCFBooleanFalse : kCFBooleanTrue);
    CFDictionarySetValue(entry.get(), k_MarkableKey, kCFBooleanTrue);
    CFArrayAppendValue(entries.get(), entry.get());
  }
  setup().handler->setKeywords(entries.get());
}

// Lies under the HOME set in Setup. The parse benchmarks read this file, so they call storeList
// first.
std::string prefsPath() { return setup().home + "/Library/Preferences/com.qz.Tessaly.keywords.plist"; }

void BM_IsKeywordPresent(benchmark::State &state) {
  if (!ready(state)) return;
  const int count = static_cast<int>(state.range(0));
  storeList(count);
  // For 20 entries this is "KEYWORD 19", the last one stored, spelt in capitals. A search from the
  // front passes every other entry before reaching it.
  const auto last = qz::makeString("KEYWORD " + std::to_string(count - 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup().handler->isKeywordPresent(last.get()));
  }
}
BENCHMARK(BM_IsKeywordPresent)->Arg(20)->Arg(1000);

void BM_VisibleKeywords(benchmark::State &state) {
  if (!ready(state)) return;
  storeList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup().handler->visibleKeywords());
  }
}
BENCHMARK(BM_VisibleKeywords)->Arg(20)->Arg(1000);

void BM_SetVisibleEdit(benchmark::State &state) {
  if (!ready(state)) return;
  storeList(static_cast<int>(state.range(0)));
  // Entry 1 is stored visible, so starting with false and flipping after each pass makes every
  // call ask for a real change.
  bool visible = false;
  for (auto _ : state) {
    setup().handler->setVisible_forKeyword(visible, CFSTR("Keyword 1"));
    visible = !visible;
  }
}
BENCHMARK(BM_SetVisibleEdit)->Arg(20)->Arg(1000);

// The floor of every query: reading the same file and parsing it with
// libplist, nothing else.
void BM_ParseFloor_libplist(benchmark::State &state) {
  if (!ready(state)) return;
  storeList(static_cast<int>(state.range(0)));
  const std::string path = prefsPath();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string xml = bytes.str();
    // Starts as null because the parser fills it in; the tree is then owned here, and freeing it
    // counts in the floor.
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    benchmark::DoNotOptimize(root);
    plist_free(root);
  }
}
BENCHMARK(BM_ParseFloor_libplist)->Arg(20)->Arg(1000);

// Python's plistlib reading the same file, timed inside Python.
void BM_Parse_Python_plistlib(benchmark::State &state) {
  if (!ready(state)) return;
  storeList(static_cast<int>(state.range(0)));
  // Python times 200 loads itself and prints the mean in seconds, so interpreter start-up and the
  // imports are left out. The path arrives as sys.argv[1].
  const std::string command =
      "/usr/bin/python3 -c \"import plistlib,timeit,sys; p=sys.argv[1]; "
      "print(timeit.timeit(lambda: plistlib.load(open(p,'rb')), number=200)/200)\" '" +
      prefsPath() + "'";
  FILE *python = ::popen(command.c_str(), "r");
  double seconds = 0;
  // Anything but one readable number counts as failure; the pipe is closed if it was opened, and
  // the benchmark is skipped with an error.
  if (python == nullptr || std::fscanf(python, "%lf", &seconds) != 1) {
    if (python != nullptr) {
      ::pclose(python);
    }
    state.SkipWithError("python3 did not answer");
    return;
  }
  ::pclose(python);
  for (auto _ : state) {
    // Each iteration reports the same mean, so the result is Python's own figure and not the time
    // of this loop.
    state.SetIterationTime(seconds);
  }
}
// Manual time makes the library use the reported seconds. The count is fixed at 10 because further
// iterations would only repeat the same number.
BENCHMARK(BM_Parse_Python_plistlib)->Arg(20)->Arg(1000)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
