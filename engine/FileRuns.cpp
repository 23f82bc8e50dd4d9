// Bulk runs: the items of a run listed (folders walked), then edited, or
// given to the caller's job, on a pool of threads. The workers take the next few items from a
// shared counter and count what they did by themselves, adding it to the shared counts after each
// few (so that the threads do not queue up on one counter for every item); the calling thread
// reports progress while they work. The caller's cancellation is asked before each item: each item
// is done whole or not at all, and the summary counts exactly what was done.

#include "engine/FileEdits_p.h"
#include "engine/Unicode_p.h"
#include "engine/Walk_p.h"
#include "foundation/ItemLock.h"
#include "keyword_handler/KeywordListStatus.h"
#include "keyword_handler/QZKeywordHandler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <set>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace qzk::engine {
namespace {

// More threads than this only queue up on the same disk and locks.
constexpr unsigned kMostThreads = 64;
// Descriptors a worker may keep: the item locks it holds (the listed item
// and the one its path names, should they differ), a file being replaced
// and its sidecar, and a few more.
constexpr unsigned kDescriptorsPerWorker = 2 * QZ_ITEM_LOCK_DESCRIPTORS + 4;
// Descriptors kept for the process itself.
constexpr unsigned kDescriptorsOfTheProcess = 32;
// Heap a worker of the edits uses at most, besides its stack.
constexpr size_t kMemoryPerWorker = size_t{4} << 20;

unsigned cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// The address space the process may still take, or SIZE_MAX without a
// limit.
size_t addressSpaceLeft() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  size_t usedPages = 0;
  std::ifstream statm("/proc/self/statm");
  if (!(statm >> usedPages)) {
    return 0;
  }
  const size_t used = usedPages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used ? static_cast<size_t>(limit.rlim_cur) - used : 0;
}

size_t threadStackSize() {
  pthread_attr_t attributes;
  size_t size = size_t{8} << 20;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

// How many workers for items: wanted (0: one for each processor), at most
// a few for each processor and items, and no more than the open
// descriptors and the address space left allow.
unsigned workersFor(size_t items, unsigned wanted, size_t memoryPerWorker = kMemoryPerWorker) {
  size_t workers = wanted != 0 ? wanted : std::min(cores(), kMostThreads);
  workers = std::min<size_t>({workers, std::min(4 * cores(), 256u), std::max<size_t>(items, 1)});
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const size_t descriptors = static_cast<size_t>(limit.rlim_cur);
    const size_t room = descriptors > kDescriptorsOfTheProcess
                            ? (descriptors - kDescriptorsOfTheProcess) / kDescriptorsPerWorker
                            : 0;
    workers = std::min(workers, room);
  }
  workers = std::max<size_t>(workers, 1);
  if (const size_t left = addressSpaceLeft(); left != SIZE_MAX) {
    // Half of what is left: the libraries' own needs take the rest.
    workers = std::min(workers, left / 2 / (threadStackSize() + memoryPerWorker));
  }
  return static_cast<unsigned>(workers);
}

// Items a worker takes at once: few enough that the threads end together,
// enough that the shared counter is seldom touched.
size_t batchFor(size_t count, unsigned threads) {
  return std::clamp<size_t>(count / (size_t{threads} * 32), 1, 64);
}

// While it lives, the calling thread blocks the asynchronous signals a
// host handles (SIGINT, SIGTERM, SIGHUP), so that threads started
// meanwhile keep them blocked: they reach the host's threads, and never
// cut a worker's system calls short.
class SignalsBlocked {
public:
  SignalsBlocked() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
  sigset_t previous_{};
};

enum class Outcome { Changed, Unchanged, Failed };

struct LocalCounts {
  size_t done = 0, changed = 0, unchanged = 0, failed = 0;
  void count(Outcome outcome) {
    switch (outcome) {
    case Outcome::Changed:
      ++changed;
      break;
    case Outcome::Unchanged:
      ++unchanged;
      break;
    case Outcome::Failed:
      ++failed;
      break;
    }
    ++done;
  }
};

struct alignas(64) Counts {
  std::atomic<size_t> done{0}, changed{0}, unchanged{0}, failed{0};
  void add(LocalCounts &local) {
    changed += local.changed;
    unchanged += local.unchanged;
    failed += local.failed;
    done += local.done;
    local = {};
  }
};

// The caller's options, read as far as their size reaches.
struct Run {
  unsigned threads = 0;
  bool recursive = false;
  bool withFolders = false;
  bool ordered = false;
  bool withSidecars = false;
  void (*progress)(void *, size_t, size_t) = nullptr;
  bool (*cancelled)(void *) = nullptr;
  void *context = nullptr;
};

#define QZ_COVERS(object, field)                                                                   \
  ((object).size >=                                                                                \
   offsetof(std::remove_reference_t<decltype(object)>, field) + sizeof((object).field))

bool readOptions(const QZRunOptions *options, Run &run) {
  if (options == nullptr) {
    return true;
  }
  if (options->size < offsetof(QZRunOptions, threads) + sizeof(options->threads)) {
    return false;
  }
  run.threads = options->threads;
  if (QZ_COVERS(*options, recursive)) {
    run.recursive = options->recursive;
  }
  if (QZ_COVERS(*options, withFolders)) {
    run.withFolders = options->withFolders;
  }
  if (QZ_COVERS(*options, progress)) {
    run.progress = options->progress;
  }
  if (QZ_COVERS(*options, cancelled)) {
    run.cancelled = options->cancelled;
  }
  if (QZ_COVERS(*options, context)) {
    run.context = options->context;
  }
  if (QZ_COVERS(*options, ordered)) {
    run.ordered = options->ordered;
  }
  if (QZ_COVERS(*options, withSidecars)) {
    run.withSidecars = options->withSidecars;
  }
  return true;
}

using EditedCallback = void (*)(void *, const char *, QZStatus, const QZEditResult *);

// Hands an outcome to the caller's callback. The result lives for the
// call only, so its lists point into the outcome's own strings: nothing is
// copied for a callback, item after item.
void report(EditedCallback edited, void *context, const char *path, EditOutcome &outcome) {
  constexpr size_t kOnStack = 8;
  std::array<char *, kOnStack> addedOnStack{};
  std::array<char *, kOnStack> removedOnStack{};
  std::vector<char *> addedMore;
  std::vector<char *> removedMore;
  const auto view = [](std::vector<std::string> &strings, std::array<char *, kOnStack> &onStack,
                       std::vector<char *> &more) {
    char **array = onStack.data();
    if (strings.size() > kOnStack) {
      more.resize(strings.size());
      array = more.data();
    }
    for (size_t i = 0; i < strings.size(); ++i) {
      array[i] = strings[i].data();
    }
    return QZStringList{strings.size(), strings.empty() ? nullptr : array};
  };
  QZEditResult result = QZ_INIT_EDIT_RESULT;
  result.changed = outcome.changed;
  result.added = view(outcome.added, addedOnStack, addedMore);
  result.removed = view(outcome.removed, removedOnStack, removedMore);
  result.errorNumber = outcome.error;
  result.failedKeyword = outcome.status != kQZStatusOK && !outcome.failedKeyword.empty()
                             ? outcome.failedKeyword.data()
                             : nullptr;
  edited(context, path, outcome.status, &result);
}

// A pool of workers over the listed items: each worker takes the next few
// from a shared counter; the calling thread tells the progress meanwhile.
// What each item is, and how its outcome is told, the run says (one()).
class Pool {
public:
  Pool(const PathList &items, const Run &run) : items_(items), run_(run) {}
  virtual ~Pool() = default;
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  QZRunSummary go() {
    const size_t count = items_.size();
    unsigned threads = workersFor(count, run_.threads);
    batch_ = batchFor(count, std::max(threads, 1u));
    progress(0, count);
    std::vector<std::thread> workers;
    unsigned running = 0;
    std::mutex mutex;
    std::condition_variable finished;
    if (threads > 1) {
      const SignalsBlocked blocked;
      try {
        workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
          {
            const std::lock_guard<std::mutex> guard(mutex);
            ++running;
          }
          try {
            workers.emplace_back([&] {
              work();
              const std::lock_guard<std::mutex> guard(mutex);
              if (--running == 0) {
                finished.notify_all();
              }
            });
          } catch (...) {
            const std::lock_guard<std::mutex> guard(mutex);
            --running;
            throw;
          }
        }
      } catch (const std::system_error &) {
        // No more threads to be had: those started do the work.
      } catch (const std::bad_alloc &) {
        // Likewise.
      }
    }
    if (workers.empty()) {
      work();  // one item, one processor, or no thread to be had
    } else {
      std::unique_lock<std::mutex> lock(mutex);
      while (running > 0) {
        finished.wait_for(lock, std::chrono::milliseconds(50));
        lock.unlock();
        progress(counts_.done.load(), count);
        lock.lock();
      }
      lock.unlock();
      for (auto &worker : workers) {
        worker.join();
      }
    }
    end();
    progress(counts_.done.load(), count);
    QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
    summary.items = count;
    summary.done = counts_.done.load();
    summary.changed = counts_.changed.load();
    summary.unchanged = counts_.unchanged.load();
    summary.failed = counts_.failed.load();
    summary.cancelled = stop_.load();
    return summary;
  }

protected:
  // Does item i whole, tells it, and answers how it went.
  virtual Outcome one(size_t i) = 0;
  // After the workers are done.
  virtual void end() {}

  const PathList &items_;
  const Run &run_;
  std::mutex callbacks_;  // held around every call of the caller's callbacks

private:
  void progress(size_t done, size_t total) {
    if (run_.progress != nullptr) {
      const std::lock_guard<std::mutex> guard(callbacks_);
      run_.progress(run_.context, done, total);
    }
  }

  bool cancelled() {
    if (stop_.load(std::memory_order_relaxed)) {
      return true;
    }
    if (run_.cancelled == nullptr) {
      return false;
    }
    const std::lock_guard<std::mutex> guard(callbacks_);
    if (run_.cancelled(run_.context)) {
      stop_ = true;
    }
    return stop_.load(std::memory_order_relaxed);
  }

  void work() {
    LocalCounts local;
    const size_t count = items_.size();
    for (;;) {
      const size_t first = next_.fetch_add(batch_);
      if (first >= count) {
        break;
      }
      const size_t end = std::min(count, first + batch_);
      for (size_t i = first; i < end; ++i) {
        if (cancelled()) {
          counts_.add(local);
          return;
        }
        local.count(one(i));
      }
      counts_.add(local);
    }
    counts_.add(local);
  }

  size_t batch_ = 1;
  Counts counts_;
  alignas(64) std::atomic<size_t> next_{0};
  alignas(64) std::atomic<bool> stop_{false};
};

// One run of an edit over the listed items.
class EditRunner final : public Pool {
public:
  EditRunner(const PathList &items, const PreparedEdit &edit, const Run &run, EditedCallback edited,
             void *context)
      : Pool(items, run), edit_(edit), edited_(edited), context_(context), cwd_(currentFolder()) {
    if (edited_ != nullptr && run_.ordered) {
      held_.resize(items_.size());
    }
  }

private:
  Outcome one(size_t i) override {
    // An item a folder's listing named is locked first by the identity
    // listed, when that lock is free: the reference the edit then makes
    // under the hold needs no second look at the item. Should the path name
    // another item by now, the edit takes that one's lock as it always does.
    qz::ItemLock listedLock;
    if (const ListedIdentity &listed = items_.listed(i); !edit_.dryRun() && listed.inode != 0) {
      listedLock = qz::ItemLock::tryIdentified(items_[i], listed.device, listed.inode);
    }
    EditOutcome outcome = edit_.run(items_[i], cwd_);
    const Outcome counted = outcome.status != kQZStatusOK ? Outcome::Failed
                            : outcome.changed             ? Outcome::Changed
                                                          : Outcome::Unchanged;
    if (edited_ != nullptr) {
      try {
        if (run_.ordered) {
          hold(i, std::move(outcome));
        } else {
          const std::lock_guard<std::mutex> guard(callbacks_);
          report(edited_, context_, items_[i], outcome);
        }
      } catch (const std::bad_alloc &) {
        // No memory to say it: the summary counts the item.
      }
    }
    return counted;
  }

  void end() override { flushHeld(true); }

  // Ordered: the outcome kept until the items before it are told.
  void hold(size_t i, EditOutcome outcome) {
    const std::lock_guard<std::mutex> guard(callbacks_);
    held_[i] = std::move(outcome);
    flushHeld(false);
  }
  // Tells the held outcomes whose turn has come (at the end, every one
  // left, past the items never done). Called with callbacks_ held, or after
  // the workers are done.
  void flushHeld(bool end) {
    while (next_ < held_.size() && (held_[next_] || end)) {
      if (held_[next_]) {
        report(edited_, context_, items_[next_], *held_[next_]);
        held_[next_].reset();
      }
      ++next_;
    }
  }

  const PreparedEdit &edit_;
  EditedCallback edited_;
  void *context_;
  std::string cwd_;
  std::vector<std::optional<EditOutcome>> held_;
  size_t next_ = 0;  // the next held outcome to tell
};

using JobCallback = QZStatus (*)(void *, const char *, size_t);

// A run of the caller's job over the listed items: on the pool, or, ordered,
// one item after another in their order on the calling thread.
class JobRunner final : public Pool {
public:
  JobRunner(const PathList &items, const Run &run, JobCallback job, void *context)
      : Pool(items, run), job_(job), context_(context) {}

private:
  Outcome one(size_t i) override {
    return job_(context_, items_[i], i) == kQZStatusOK ? Outcome::Unchanged : Outcome::Failed;
  }

  JobCallback job_;
  void *context_;
};

void putSummary(const QZRunSummary &from, QZRunSummary *summary) {
  if (summary == nullptr) {
    return;
  }
  const size_t size = summary->size;
  QZRunSummary all = from;
  all.size = size;
  std::memcpy(static_cast<void *>(summary), &all, std::min(size, sizeof all));
}

// Whether the arguments every run takes make sense (run: the options read).
// An empty path is an item only where emptyPaths says so.
bool acceptable(const char *const *paths, size_t count, const QZRunOptions *options,
                const QZRunSummary *summary, bool emptyPaths, Run &run) {
  if ((count != 0 && paths == nullptr) || !readOptions(options, run) ||
      (summary != nullptr && summary->size < offsetof(QZRunSummary, items) + sizeof(size_t))) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr || (!emptyPaths && paths[i][0] == '\0')) {
      return false;
    }
  }
  return true;
}

QZStatus editFiles(const char *const *paths, size_t count, const QZEdit *edit,
                   const QZRunOptions *options, EditedCallback edited, void *context,
                   QZRunSummary *summary) {
  Run run;
  if (edit == nullptr || !acceptable(paths, count, options, summary, false, run)) {
    return kQZStatusInvalidArgument;
  }
  PreparedEdit prepared;
  if (const QZStatus status = prepared.prepare(*edit); status != kQZStatusOK) {
    return status;
  }
  bool walkFailed = false;
  const auto unreadable = [&](const std::string &path, int error) {
    walkFailed = true;
    if (edited != nullptr) {
      errno = error;
      edited(context, path.c_str(), statusForErrno(error), nullptr);
    }
  };
  PathList items;
  const auto walk = [&] {
    items = walkPaths(paths, count, run.recursive,
                      WalkRule{run.recursive && run.withFolders, false}, unreadable);
  };
  if (run.progress != nullptr) {
    run.progress(run.context, 0, 0);
  }
  if (prepared.writes()) {
    // The handler is made while the paths are listed (neither needs the
    // other): its first making reads and writes the keyword list.
    std::thread listing;
    try {
      const SignalsBlocked blocked;
      listing = std::thread(walk);
    } catch (const std::system_error &) {
      // No thread to be had: the paths are listed here, afterwards.
    }
    QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
    if (listing.joinable()) {
      listing.join();
    } else {
      walk();
    }
    if (handler == nullptr || !handler->isKitBound()) {
      return kQZStatusNoKit;
    }
  } else {
    walk();
  }
  EditRunner runner(items, prepared, run, edited, context);
  QZRunSummary done = runner.go();
  done.direct = prepared.direct();
  putSummary(done, summary);
  if (done.cancelled) {
    return kQZStatusCancelled;
  }
  return done.failed > 0 || walkFailed ? kQZStatusSomeFailed : kQZStatusOK;
}

QZStatus runFiles(const char *const *paths, size_t count, const QZRunOptions *options,
                  JobCallback job, QZItemFailedCallback failed, void *context,
                  QZRunSummary *summary) {
  Run run;
  if (job == nullptr || !acceptable(paths, count, options, summary, true, run)) {
    return kQZStatusInvalidArgument;
  }
  bool walkFailed = false;
  const auto unreadable = [&](const std::string &path, int error) {
    walkFailed = true;
    if (failed != nullptr) {
      errno = error;
      failed(context, path.c_str(), statusForErrno(error), error);
    }
  };
  if (run.progress != nullptr) {
    run.progress(run.context, 0, 0);
  }
  const PathList items =
      walkPaths(paths, count, run.recursive,
                WalkRule{run.recursive && run.withFolders, run.withSidecars}, unreadable);
  if (run.ordered) {
    run.threads = 1;  // each job in its turn, on the calling thread
  }
  JobRunner runner(items, run, job, context);
  const QZRunSummary done = runner.go();
  putSummary(done, summary);
  if (done.cancelled) {
    return kQZStatusCancelled;
  }
  return done.failed > 0 || walkFailed ? kQZStatusSomeFailed : kQZStatusOK;
}

// The keyword list's side of a rename: the entries of the olds (by key, so
// that a stored form in another normalization is found) renamed.
QZStatus renameInList(const std::vector<EditKeyword> &olds, const EditKeyword &newKeyword) {
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  if (handler == nullptr) {
    return kQZStatusNoKit;
  }
  std::set<std::string> oldKeys;
  for (const auto &old : olds) {
    oldKeys.insert(old.key);
  }
  const auto list = handler->getCustomKeywords();
  const auto oldStrings =
      qz::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!oldStrings) {
    return kQZStatusNoMemory;
  }
  std::vector<std::string> found;
  for (CFIndex i = 0; list && i < CFArrayGetCount(list.get()); ++i) {
    const void *entry = CFArrayGetValueAtIndex(list.get(), i);
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
      continue;
    }
    const void *keyword = CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), k_KeywordKey);
    if (keyword == nullptr || CFGetTypeID(keyword) != CFStringGetTypeID()) {
      continue;
    }
    const std::string text = qz::toUTF8(static_cast<CFStringRef>(keyword));
    if (oldKeys.count(keywordKey(text)) != 0) {
      CFArrayAppendValue(oldStrings.get(), keyword);
      found.push_back(text);
    }
  }
  if (found.empty() || (found.size() == 1 && found.front() == newKeyword.text)) {
    return kQZStatusOK;
  }
  switch (QZKeywordListRenameKeywords(oldStrings.get(), newKeyword.string.get())) {
  case kQZKeywordListRenamed:
  case kQZKeywordListRenameMerged:
  case kQZKeywordListRenameNotFound:
    return kQZStatusOK;
  case kQZKeywordListRenameFailed:
  default:
    return kQZStatusListNotWritten;
  }
}

QZStatus renameEverywhere(const char *const *olds, size_t count, const char *newKeyword,
                          const char *const *paths, size_t pathCount, const QZRunOptions *options,
                          EditedCallback edited, void *context, QZRunSummary *summary) {
  if (newKeyword == nullptr || count == 0) {
    return kQZStatusInvalidArgument;
  }
  std::vector<EditKeyword> oldKeywords;
  std::vector<EditKeyword> news;
  const char *const one[] = {newKeyword};
  if (const QZStatus status = prepareKeywords(olds, count, oldKeywords); status != kQZStatusOK) {
    return status;
  }
  if (const QZStatus status = prepareKeywords(one, 1, news); status != kQZStatusOK) {
    return status;
  }
  if (const QZStatus status = renameInList(oldKeywords, news.front()); status != kQZStatusOK) {
    return status;
  }
  QZEdit edit = QZ_INIT_EDIT;
  edit.kind = kQZEditRename;
  edit.keywords = olds;
  edit.count = count;
  edit.newKeyword = newKeyword;
  return editFiles(paths, pathCount, &edit, options, edited, context, summary);
}

}  // namespace
}  // namespace qzk::engine

extern "C" QZStatus QZEditFiles(const char *const *paths, size_t count, const QZEdit *edit,
                                const QZRunOptions *options,
                                void (*edited)(void *context, const char *path, QZStatus status,
                                               const QZEditResult *result),
                                void *context, QZRunSummary *summary) {
  try {
    return qzk::engine::editFiles(paths, count, edit, options, edited, context, summary);
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" QZStatus QZRenameEverywhere(const char *const *olds, size_t count,
                                       const char *newKeyword, const char *const *paths,
                                       size_t pathCount, const QZRunOptions *options,
                                       void (*edited)(void *context, const char *path,
                                                      QZStatus status, const QZEditResult *result),
                                       void *context, QZRunSummary *summary) {
  try {
    return qzk::engine::renameEverywhere(olds, count, newKeyword, paths, pathCount, options, edited,
                                         context, summary);
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}

extern "C" unsigned QZRunThreadsFor(size_t items, unsigned wanted, size_t memoryPerWorker) {
  return qzk::engine::workersFor(items, wanted, memoryPerWorker);
}

extern "C" QZStatus QZRunFiles(const char *const *paths, size_t count, const QZRunOptions *options,
                               QZStatus (*job)(void *context, const char *path, size_t index),
                               QZItemFailedCallback failed, void *context, QZRunSummary *summary) {
  try {
    return qzk::engine::runFiles(paths, count, options, job, failed, context, summary);
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  }
}
