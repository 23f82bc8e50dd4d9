// The pool that runs one job a file. The workers take the next few files
// from a shared counter and count what they did by themselves, adding it to
// the shared counts after each few (so that the threads do not queue up on
// one counter for every file); the calling thread draws the progress bar
// and watches for an interruption, which the workers see before each file.

#include "FileJobs.h"

#include "Tool.h"
#include "engine/QZEngine.h"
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

// Descriptors a worker may keep: the item locks it holds (the listed item
// and the one its path names, should they differ), a folder being read, a
// file being replaced and its sidecar.
constexpr unsigned kDescriptorsPerWorker = 2 * QZ_ITEM_LOCK_DESCRIPTORS + 4;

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

unsigned workersFor(size_t items, unsigned wanted, size_t memoryPerWorker) {
  return QZRunThreadsFor(items, wanted, memoryPerWorker);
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

}  // namespace qzk
