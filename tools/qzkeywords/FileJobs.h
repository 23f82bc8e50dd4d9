// Bulk work on files on a pool of threads of the tool's own (the engine
// runs the edits): limits, workers and the interruption signals.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qzk {

// While it lives, the calling thread blocks the interruption signals
// (SIGINT, SIGTERM, SIGHUP). Threads started meanwhile keep them blocked,
// so that the signals reach the main thread alone and never cut a worker's
// system calls short; the workers see the flag the main thread sets.
class InterruptsBlocked {
public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked &) = delete;
  InterruptsBlocked &operator=(const InterruptsBlocked &) = delete;

private:
  sigset_t previous_{};
};

// Grows the process's table of descriptors, once, to room for what a pool
// of workers keeps open (each the item lock's table files, and a few
// more). Called while the process has one thread: the kernel grows a table
// that several threads share only after waiting for every processor to
// pass a quiescent point, which costs milliseconds each time on a busy or
// virtual machine, and a pool of workers opening their files together
// would have it grown several times over.
void reserveDescriptorsForWorkers();

// At start, while the process has one thread: the soft limit on open
// descriptors raised to the hard one, and, under a limit on the address
// space, the heap kept to one arena (each thread's own arena would reserve
// 64 MiB of address space).
void fitLimits();

// Takes back the memory that fitLimits keeps for failures met while an
// exception unwinds, once it was given up: called after a failure for want
// of memory has been handled (its memory let go).
void refillMemoryReserve();

// How many workers to start for items jobs, as the engine sizes its own
// pool (QZRunThreadsFor): 0 when the address space left has no room for a
// thread's stack, and the calling thread then does the work.
unsigned workersFor(size_t items, unsigned wanted, size_t memoryPerWorker);

// Starts up to count threads running body, with the interruption signals
// blocked in them; answers how many started. A thread that cannot be
// started (no memory, no room for a thread) means fewer workers: never an
// abort.
unsigned startWorkers(std::vector<std::thread> &threads, unsigned count,
                      const std::function<void()> &body);

// Joins the threads when it goes, whatever ends the scope (an exception on
// the calling thread included), after setting stop: a thread left joinable
// would end the process.
template <typename Flag> class JoinAtExit {
public:
  JoinAtExit(std::vector<std::thread> &threads, Flag &stop) : threads_(threads), stop_(stop) {}
  ~JoinAtExit() {
    stop_ = true;
    for (auto &thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }
  JoinAtExit(const JoinAtExit &) = delete;
  JoinAtExit &operator=(const JoinAtExit &) = delete;

private:
  std::vector<std::thread> &threads_;
  Flag &stop_;
};

}  // namespace qzk
