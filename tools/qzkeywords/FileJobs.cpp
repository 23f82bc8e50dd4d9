// The pool that runs one job a file. The workers take the next few files
// from a shared counter and count what they did by themselves, adding it to
// the shared counts after each few (so that the threads do not queue up on
// one counter for every file); the calling thread draws the progress bar
// and watches for an interruption, which the workers see before each file.

#include "FileJobs.h"

#include "Tool.h"
#include "foundation/ItemLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qzk {
namespace {

// More threads than this only queue up on the same disk and locks.
constexpr unsigned kMostThreads = 64;

// What one worker did since it last added to the shared counts.
struct LocalCounts {
  size_t done = 0, changed = 0, unchanged = 0, failed = 0;

  void count(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::Changed:
      ++changed;
      break;
    case FileOutcome::Unchanged:
      ++unchanged;
      break;
    case FileOutcome::Failed:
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

  void count(FileOutcome outcome) {
    LocalCounts one;
    one.count(outcome);
    add(one);
  }
};

// Files a worker takes at once: few enough that the threads end together,
// enough that the shared counter is seldom touched.
size_t batchFor(size_t count, unsigned threads) {
  return std::clamp<size_t>(count / (size_t{threads} * 32), 1, 64);
}

// Descriptors a worker may keep: the item locks it holds (the listed item
// and the one its path names, should they differ), a folder being read, a
// file being replaced and its sidecar.
constexpr unsigned kDescriptorsPerWorker = 2 * QZ_ITEM_LOCK_DESCRIPTORS + 4;
// Descriptors kept for the process itself: standard streams, the kit, the
// strings tables, the session bus, the keyword list and its lock.
constexpr unsigned kDescriptorsOfTheProcess = 32;
// Heap a worker of the edits uses at most, besides its stack.
constexpr size_t kMemoryPerEditWorker = size_t{4} << 20;

unsigned cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned threadsFor(size_t count) {
  return workersFor(count, std::min(cores(), kMostThreads), kMemoryPerEditWorker);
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

// The address space a new thread's stack takes.
size_t threadStackSize() {
  pthread_attr_t attributes;
  size_t size = size_t{8} << 20;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

}  // namespace

namespace {

// Memory kept back for the moment an allocation fails while an exception
// is already on its way out (the library that prints JSON allocates in its
// destructors, and a failure there would end the process): given up then,
// taken again once a file's failure has been handled.
constexpr size_t kMemoryReserve = size_t{4} << 20;
std::atomic<void *> gMemoryReserve{nullptr};

void onAllocationFailure() {
  if (std::uncaught_exceptions() > 0) {
    if (void *reserve = gMemoryReserve.exchange(nullptr)) {
      std::free(reserve);
      return;  // the allocation is tried again
    }
  }
  throw std::bad_alloc();
}

}  // namespace

void refillMemoryReserve() {
  if (gMemoryReserve.load() == nullptr) {
    void *reserve = std::malloc(kMemoryReserve);
    if (reserve != nullptr && gMemoryReserve.exchange(reserve) != nullptr) {
      std::free(reserve);  // another thread refilled it meanwhile
    }
  }
}

void fitLimits() {
  refillMemoryReserve();
  std::set_new_handler(onAllocationFailure);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlim_t most = limit.rlim_max;
    // An unlimited hard limit still ends at the kernel's nr_open.
    if (most == RLIM_INFINITY) {
      std::ifstream nrOpen("/proc/sys/fs/nr_open");
      unsigned long value = 0;
      most = nrOpen >> value ? static_cast<rlim_t>(value) : limit.rlim_cur;
    }
    if (most > limit.rlim_cur) {
      limit.rlim_cur = most;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  struct rlimit space {};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 1);
  }
}

unsigned mostJobs() {
  return std::min(4 * cores(), 256u);
}

unsigned workersFor(size_t items, unsigned wanted, size_t memoryPerWorker) {
  size_t workers = wanted != 0 ? wanted : cores();
  workers = std::min<size_t>({workers, mostJobs(), std::max<size_t>(items, 1)});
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

unsigned startWorkers(std::vector<std::thread> &threads, unsigned count,
                      const std::function<void()> &body) {
  const InterruptsBlocked blocked;
  unsigned started = 0;
  try {
    threads.reserve(threads.size() + count);
    for (; started < count; ++started) {
      threads.emplace_back(body);
    }
  } catch (const std::system_error &) {
    // No more threads to be had: those started do the work.
  } catch (const std::bad_alloc &) {
    // Likewise.
  }
  return started;
}

void reserveDescriptorsForWorkers() {
  constexpr unsigned kFirstTable = 64;  // what a new process starts with
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  long want = kFirstTable + long{threads} * kDescriptorsPerWorker;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    want = std::min(want, static_cast<long>(limit.rlim_cur));
  }
  if (want <= kFirstTable) {
    return;
  }
  // A descriptor at the top of the room wanted grows the table to hold it;
  // closed again, it leaves the table as large.
  for (const int existing : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    const int high = ::fcntl(existing, F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
    if (high >= 0) {
      ::close(high);
      return;
    }
  }
}

InterruptsBlocked::InterruptsBlocked() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&interrupts, signal);
  }
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
}

InterruptsBlocked::~InterruptsBlocked() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

FileJobSummary runIndexedJobs(size_t count, std::string_view unit,
                              const std::function<FileOutcome(size_t index)> &job,
                              const std::function<void()> &meanwhile) {
  Counts counts;
  alignas(64) std::atomic<size_t> next{0};
  alignas(64) std::atomic<bool> stop{false};
  Progress progress(count, unit);
  unsigned threads = threadsFor(count);
  const size_t batch = batchFor(count, std::max(threads, 1u));
  // What a job throws (memory ran out on the way) fails its file alone.
  auto safely = [&](size_t i) {
    try {
      return job(i);
    } catch (const std::exception &error) {
      // Saying so may need memory too: then the count alone tells.
      try {
        printError(tr("a file could not be worked on: {reason}",
                      {{"reason", dynamic_cast<const std::bad_alloc *>(&error) != nullptr
                                      ? reason(ENOMEM)
                                      : std::string(error.what())}}));
      } catch (...) {
      }
    }
    return FileOutcome::Failed;
  };

  // Takes files a batch at a time until there are none left or the run is
  // interrupted; an interruption is looked at before each file, and what was
  // done is added to the shared counts after each batch and when the worker
  // stops.
  auto work = [&] {
    LocalCounts local;
    for (;;) {
      const size_t first = next.fetch_add(batch);
      if (first >= count) {
        break;
      }
      const size_t end = std::min(count, first + batch);
      for (size_t i = first; i < end; ++i) {
        if (stop.load(std::memory_order_relaxed) || interrupted()) {
          stop = true;
          counts.add(local);
          return;
        }
        local.count(safely(i));
      }
      counts.add(local);
    }
    counts.add(local);
  };

  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = threads;
  std::vector<std::thread> workers;
  const JoinAtExit joinAtExit(workers, stop);
  if (threads > 1) {
    const unsigned started = startWorkers(workers, threads, [&] {
      work();
      const std::lock_guard<std::mutex> guard(mutex);
      if (--running == 0) {
        finished.notify_all();
      }
    });
    if (started < threads) {
      const std::lock_guard<std::mutex> guard(mutex);
      running -= threads - started;
    }
    threads = started;
  }
  if (threads <= 1 && workers.empty()) {
    // One file (or one core, or no thread to be had): the work is done here.
    for (size_t i = 0; i < count && !interrupted(); ++i) {
      counts.count(safely(i));
      progress.update(counts.done.load());
    }
    if (meanwhile) {
      meanwhile();
    }
  } else {
    // What meanwhile throws is thrown once the workers are joined.
    std::exception_ptr failure;
    if (meanwhile) {
      try {
        meanwhile();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (running > 0) {
        finished.wait_for(lock, std::chrono::milliseconds(50));
        lock.unlock();
        if (interrupted()) {
          stop = true;
        }
        progress.update(counts.done.load());
        lock.lock();
      }
    }
    for (auto &worker : workers) {
      worker.join();
    }
    if (failure) {
      progress.clear();
      std::rethrow_exception(failure);
    }
  }
  progress.clear();

  FileJobSummary summary;
  summary.done = counts.done.load();
  summary.changed = counts.changed.load();
  summary.unchanged = counts.unchanged.load();
  summary.failed = counts.failed.load();
  summary.interrupted = summary.done < count && interrupted();
  return summary;
}

FileJobSummary runFileJobs(const std::vector<std::string> &files, std::string_view unit,
                           const std::function<FileOutcome(const std::string &path)> &job) {
  return runIndexedJobs(files.size(), unit, [&](size_t i) { return job(files[i]); });
}

}  // namespace qzk
