// Tagging 10,000 files with one keyword and finding them again.
//
// Each measure is the wall time of the whole job over one tree of 10,000
// files in 100 folders, on the build tree's file system:
//   Tag/qzkeywords     qzkeywords add -r (one process, through the handler)
//   Tag/setfattr       setfattr -n user.QZKeywords -v "Beach;" on every file (one process)
//   Tag/floor          one setxattr a file, issued bare from this process
//   Find/qzkeywords    qzkeywords find (one process)
//   Find/entry-point   GetFilesWithKeyword in this process
//   Find/getfattr-R    getfattr -R -n user.QZKeywords over the tree (one process)
//   Find/floor         readdir and one lgetxattr a file, bare, on one thread
// Before each tagging run the attributes are taken off again (not timed).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "corefoundation/CFRef.h"
#include "kit/FileSearch.h"

extern char **environ;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr const char *kAttribute = "user.QZKeywords";

struct Tree {
  std::string root;
  std::string home;
  std::vector<std::string> files;

  Tree() {
    std::string templ = std::string(QZ_BENCH_DIR) + "/tree-XXXXXX";
    root = ::mkdtemp(templ.data());
    home = root + "-home";
    std::filesystem::create_directories(home);
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = root + "/folder" + std::to_string(d);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        files.push_back(folder + "/image" + std::to_string(f) + ".jpg");
        ::close(::open(files.back().c_str(), O_CREAT | O_WRONLY, 0644));
      }
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::filesystem::remove_all(home, ignored);
  }
  void untag() const {
    for (const auto &file : files) {
      ::removexattr(file.c_str(), kAttribute);
    }
  }
  void tagBare() const {
    for (const auto &file : files) {
      ::setxattr(file.c_str(), kAttribute, "Beach;", 6, 0);
    }
  }
};

Tree &tree() {
  static Tree instance;
  return instance;
}

// Runs a command with stdout and stderr sent to /dev/null; its exit status.
int spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Tag_qzkeywords(benchmark::State &state) {
  const Tree &t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    t.untag();
    state.ResumeTiming();
    if (spawn({QZ_TOOL_PATH, "-q", "add", "-r", "Beach", t.root}) != 0) {
      state.SkipWithError("qzkeywords add failed");
    }
  }
}

void Tag_setfattr(benchmark::State &state) {
  const Tree &t = tree();
  std::vector<std::string> args = {"setfattr", "-n", kAttribute, "-v", "Beach;"};
  args.insert(args.end(), t.files.begin(), t.files.end());
  for (auto _ : state) {
    state.PauseTiming();
    t.untag();
    state.ResumeTiming();
    if (spawn(args) != 0) {
      state.SkipWithError("setfattr failed");
    }
  }
}

void Tag_floor(benchmark::State &state) {
  const Tree &t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    t.untag();
    state.ResumeTiming();
    t.tagBare();
  }
}

void Find_qzkeywords(benchmark::State &state) {
  const Tree &t = tree();
  t.tagBare();
  for (auto _ : state) {
    if (spawn({QZ_TOOL_PATH, "find", "beach", t.root}) != 0) {
      state.SkipWithError("qzkeywords find failed");
    }
  }
}

void Find_entryPoint(benchmark::State &state) {
  const Tree &t = tree();
  t.tagBare();
  const auto folder = qz::makeString(t.root);
  const void *values[] = {folder.get()};
  const auto folders = qz::adopt(CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks));
  for (auto _ : state) {
    const auto found = qz::adopt(GetFilesWithKeyword(folders.get(), CFSTR("beach")));
    if (!found || CFArrayGetCount(found.get()) != static_cast<CFIndex>(t.files.size())) {
      state.SkipWithError("wrong result");
    }
  }
}

void Find_getfattrR(benchmark::State &state) {
  const Tree &t = tree();
  t.tagBare();
  for (auto _ : state) {
    spawn({"getfattr", "-R", "-n", kAttribute, "--absolute-names", t.root});
  }
}

void walkBare(const std::string &folder, size_t &found) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  char value[256];
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string path = folder + "/" + entry->d_name;
    if (entry->d_type == DT_DIR) {
      walkBare(path, found);
    } else if (::lgetxattr(path.c_str(), kAttribute, value, sizeof value) > 0) {
      ++found;
    }
  }
  ::closedir(dir);
}

void Find_floor(benchmark::State &state) {
  const Tree &t = tree();
  t.tagBare();
  for (auto _ : state) {
    size_t found = 0;
    walkBare(t.root, found);
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(Tag_qzkeywords)->Name("Tag/qzkeywords")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Tag_setfattr)->Name("Tag/setfattr")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Tag_floor)->Name("Tag/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Find_qzkeywords)->Name("Find/qzkeywords")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Find_entryPoint)->Name("Find/entry-point")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Find_getfattrR)->Name("Find/getfattr-R")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Find_floor)->Name("Find/floor")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
