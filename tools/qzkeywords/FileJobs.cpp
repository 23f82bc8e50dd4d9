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
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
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

unsigned threadsFor(size_t count) {
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  return static_cast<unsigned>(std::min<size_t>(cores, count));
}

}  // namespace

void reserveDescriptorsForWorkers() {
  // Descriptors a worker may keep: the item locks it holds (the listed item
  // and the one its path names, should they differ), a folder being read,
  // a file being replaced and its sidecar.
  constexpr unsigned kPerWorker = 2 * QZ_ITEM_LOCK_DESCRIPTORS + 4;
  constexpr unsigned kFirstTable = 64;  // what a new process starts with
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  long want = kFirstTable + long{threads} * kPerWorker;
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
  const unsigned threads = threadsFor(count);
  const size_t batch = batchFor(count, threads);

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
        local.count(job(i));
      }
      counts.add(local);
    }
    counts.add(local);
  };

  if (threads <= 1) {
    // One file (or one core): no thread to start.
    for (size_t i = 0; i < count && !interrupted(); ++i) {
      counts.count(job(i));
      progress.update(counts.done.load());
    }
    if (meanwhile) {
      meanwhile();
    }
  } else {
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = threads;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    {
      const InterruptsBlocked blocked;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          work();
          const std::lock_guard<std::mutex> guard(mutex);
          if (--running == 0) {
            finished.notify_all();
          }
        });
      }
    }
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
