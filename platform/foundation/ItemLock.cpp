#include "ItemLock.h"

#include "corefoundation/Guarded_p.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <semaphore>
#include <stdint.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long kDefaultWaitMilliseconds = 5000;
constexpr long kFirstPauseMicroseconds = 500;
constexpr long kLongestPauseMicroseconds = 50 * 1000;
// The byte of a regular file that the lock takes: far beyond any real end
// of file, so that programs locking ranges of their own data never meet it.
constexpr off_t kLockedByte = INT64_MAX - 1;

// How a hold keeps its item.
enum class Kind : uint8_t {
  Range,    // a write lock on kLockedByte of the file, through fd
  Flock,    // flock on fd (folders; files running as a program)
  Nothing,  // no descriptor: nothing this caller can write there
};

// One item this thread holds, how many takes it has, and the number of
// this hold (unique in the process).
struct Hold {
  uint64_t device;
  uint64_t inode;
  int fd;
  int takes;
  uint64_t serial;
  bool kept;  // fd is in the keeper's table

  // The number a caller is given for the hold (its release names it).
  int id() const { return static_cast<int>(serial & 0x7fffffff); }
};

// Forks seen by this process's children: a child's copy of a thread's
// holds describes the parent's locks (its descriptors share the parent's
// open file descriptions), so it counts for nothing there.
std::atomic<unsigned> gForks{0};
std::atomic<uint64_t> gNextSerial{1};
void onFork() {
  gForks.fetch_add(1);
}
const bool gForkWatched = [] { return ::pthread_atfork(nullptr, nullptr, onFork) == 0; }();

struct Holds {
  unsigned forks = 0;
  std::vector<Hold> held;

  // Closing releases what the thread still held.
  void closeAll();
  ~Holds() { closeAll(); }
  std::vector<Hold> &current() {
    (void)gForkWatched;
    const unsigned now = gForks.load(std::memory_order_relaxed);
    if (forks != now) {
      // The parent's locks live on in the parent (a copy of a descriptor
      // of the caller's own table is closed; the keeper's stayed there).
      for (const Hold &h : held) {
        if (h.fd >= 0 && !h.kept) {
          ::close(h.fd);
        }
      }
      held.clear();
      forks = now;
    }
    return held;
  }
};
thread_local Holds tHolds;

long waitMilliseconds() {
  long wait = kDefaultWaitMilliseconds;
  if (const char *text = ::secure_getenv("QZ_ITEM_LOCK_TIMEOUT_MS")) {
    char *end = nullptr;
    errno = 0;
    const long asked = ::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && asked >= 0) {
      wait = std::min(wait, asked);
    }
  }
  return wait;
}

long long nowMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The pauses between tries, growing, until the deadline.
class Wait {
public:
  explicit Wait(bool wait)
      : deadline_(nowMicroseconds() + (wait ? waitMilliseconds() * 1000 : 0)) {}
  // Pauses before the next try; false (errno EBUSY) once the wait is over.
  bool pause() {
    const long long left = deadline_ - nowMicroseconds();
    if (left <= 0) {
      errno = EBUSY;
      return false;
    }
    const long long sleep = std::min<long long>(pause_, left);
    const timespec interval{static_cast<time_t>(sleep / 1000000),
                            static_cast<long>(sleep % 1000000) * 1000};
    ::nanosleep(&interval, nullptr);
    pause_ = std::min(pause_ * 2, kLongestPauseMicroseconds);
    return true;
  }

private:
  long long deadline_;
  long pause_ = kFirstPauseMicroseconds;
};

// One try of the lock on fd: 1 held, 0 held by another, -1 failed (errno).
int tryLock(int fd, Kind kind) {
  if (kind == Kind::Flock) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return 1;
    }
    return errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockedByte;
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) {
    return 1;
  }
  return errno == EAGAIN || errno == EACCES || errno == EINTR ? 0 : -1;
}

// Whether the lock in the way of a range lock on fd is a classic record
// lock of this very process (a host locking its own file).
bool heldByThisProcess(int fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockedByte;
  range.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK &&
         range.l_pid == ::getpid();
}

// Opens the item at path, of the type st found there, for its lock; -1 with
// kind Nothing when there is nothing to lock, -1 with errno (EAGAIN: a
// lease holder is being asked to let go) when it cannot be opened.
int openForLock(const char *path, const struct stat &st, Kind &kind, int &error) {
  constexpr int kCommon = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  error = 0;
  if (S_ISDIR(st.st_mode)) {
    kind = Kind::Flock;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | kCommon);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      kind = Kind::Nothing;
      return -1;
    }
    error = fd < 0 ? errno : 0;
    return fd;
  }
  if (!S_ISREG(st.st_mode)) {
    kind = Kind::Nothing;
    return -1;
  }
  kind = Kind::Range;
  int fd = ::open(path, O_WRONLY | kCommon);
  if (fd < 0) {
    switch (errno) {
    case EACCES:
    case EPERM:
    case EROFS:
      kind = Kind::Nothing;  // this caller cannot write the file at all
      return -1;
    case ETXTBSY:  // a running program: no opening for writing, but flock
      kind = Kind::Flock;
      fd = ::open(path, O_RDONLY | kCommon);
      break;
    default:
      break;
    }
  }
  error = fd < 0 ? errno : 0;
  return fd;
}

bool sameItem(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One try at the lock of the item found at path (st: what a look there just
// found), never waiting.
struct Attempt {
  enum Outcome { Held, Busy, Replaced, Failed, NothingToLock };
  const char *path = nullptr;
  struct stat st {};
  Outcome outcome = Failed;
  int fd = -1;  // Held: the descriptor that holds it
  int error = 0;
};

void attempt(Attempt &a) {
  Kind kind = Kind::Nothing;
  int error = 0;
  const int fd = openForLock(a.path, a.st, kind, error);
  if (fd < 0) {
    if (kind == Kind::Nothing) {
      a.outcome = Attempt::NothingToLock;
    } else {
      a.outcome = error == EAGAIN || error == EWOULDBLOCK ? Attempt::Busy : Attempt::Failed;
      a.error = error;
    }
    return;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !sameItem(opened, a.st)) {
    ::close(fd);  // replaced between the look and the opening
    a.outcome = Attempt::Replaced;
    return;
  }
  const int got = tryLock(fd, kind);
  if (got == 0 && kind == Kind::Range && heldByThisProcess(fd)) {
    // The host's own record lock on its file: other processes' writers are
    // kept out by it as they would be by ours.
    ::close(fd);
    a.outcome = Attempt::NothingToLock;
    return;
  }
  if (got <= 0) {
    a.error = errno;
    ::close(fd);
    a.outcome = got == 0 ? Attempt::Busy : Attempt::Failed;
    return;
  }
  // Held: the path must still lead here. A writer that replaced the file
  // while this one waited leaves the old item locked and the path naming a
  // new one, whose lock is the one to have.
  struct stat now {};
  if (::stat(a.path, &now) != 0 || !sameItem(now, a.st)) {
    ::close(fd);
    a.outcome = Attempt::Replaced;
    return;
  }
  a.fd = fd;
  a.outcome = Attempt::Held;
}

// Where the descriptors of holds live. Closing a descriptor of a file drops
// every classic record lock (F_SETLK) that the process holds on it, so in a
// host, which may hold such locks on the very files it tags, the locks'
// descriptors live in a table of their own: that of one keeper thread,
// which has parted its descriptor table from the process's and does the
// opening, locking and closing that the callers ask of it. A process that
// keeps no such locks (the command-line tool) says so, and its threads
// keep their locks' descriptors themselves.
class Keeper;
// The keeper, once made (null before); read when the library is unloaded.
std::atomic<Keeper *> gKeeper{nullptr};

class Keeper {
public:
  static Keeper &shared() {
    static Keeper *keeper = [] {
      auto *made = new Keeper;  // lives as long as the process
      gKeeper.store(made, std::memory_order_release);
      // A fork never copies the keeper's lock in a taken state.
      (void)::pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                             [] { shared().restartInChild(); });
      return made;
    }();
    return *keeper;
  }

  // Whether attempts go to the keeper's table (false: the caller's own).
  bool inUse() {
    if (direct_.load(std::memory_order_acquire)) {
      return false;
    }
    std::unique_lock<std::mutex> guard(mutex_);
    if (stopping_) {
      return false;
    }
    if (!started_) {
      started_ = true;
      ready_ = false;
      try {
        thread_ = std::thread(&Keeper::serve, this, forks_);
      } catch (...) {
        return false;  // no thread to be had: the caller's own table
      }
      changed_.wait(guard, [this] { return ready_; });
    }
    return usable_;
  }

  // In a child made by fork: the keeper thread stayed with the parent, and
  // the copies of its lock and condition describe threads that are not
  // here (waking a condition that counts absent waiters can hang).
  void restartInChild() {
    new (&mutex_) std::mutex;
    new (&changed_) std::condition_variable;
    new (&thread_) std::thread;  // the parent's thread, not ours to join
    queue_.clear();
    ++forks_;
    started_ = false;
    ready_ = false;
    usable_ = false;
  }

  void useCallersDescriptors() { direct_.store(true, std::memory_order_release); }

  // Ends the keeper thread once it has done what was asked of it, before
  // the library's code is unmapped (dlclose) or the process ends; the
  // descriptors of its table close with it. Later attempts use the
  // caller's own table.
  void stop() {
    direct_.store(true, std::memory_order_release);
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

  // Runs the attempt in the keeper's table and waits for it.
  void run(Attempt &a) {
    Request request{&a, -1};
    post(request);
    request.done.acquire();
  }
  // Closes a descriptor of the keeper's table, in turn with what was asked
  // before (so that a lock given back is free for the next attempt of the
  // same thread); does not wait.
  void close(int fd) {
    {
      // A stopped keeper's table closed with its thread.
      const std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_ && !thread_.joinable()) {
        return;
      }
    }
    auto *request = new (std::nothrow) Request{nullptr, fd};
    if (request == nullptr) {
      Request waited{nullptr, fd};
      post(waited);
      waited.done.acquire();
      return;
    }
    request->owned = true;
    post(*request);
  }

private:
  struct Request {
    Attempt *attempt;  // or null: close fd
    int fd;
    bool owned = false;  // freed by the keeper once done
    std::binary_semaphore done{0};
  };

  void post(Request &request) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(&request);
    }
    changed_.notify_all();
  }

  void serve(unsigned forks) {
    // A table of its own, emptied of the copies of the process's
    // descriptors (closing those here drops nobody's locks).
    bool usable = ::unshare(CLONE_FILES) == 0;
    if (usable && ::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
      struct rlimit limit {};
      const long most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                            ? static_cast<long>(limit.rlim_cur)
                            : 65536;
      for (long fd = 0; fd < most; ++fd) {
        ::close(static_cast<int>(fd));
      }
    }
    std::unique_lock<std::mutex> guard(mutex_);
    if (forks != forks_) {
      return;
    }
    usable_ = usable;
    ready_ = true;
    changed_.notify_all();
    if (!usable) {
      return;
    }
    for (;;) {
      changed_.wait(guard, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) {
        return;  // stopped, and everything asked is done
      }
      Request *request = queue_.front();
      queue_.pop_front();
      guard.unlock();
      if (request->attempt != nullptr) {
        attempt(*request->attempt);
        request->done.release();
      } else {
        ::close(request->fd);
        if (request->owned) {
          delete request;
        } else {
          request->done.release();
        }
      }
      guard.lock();
    }
  }

  std::atomic<bool> direct_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request *> queue_;
  unsigned forks_ = 0;
  bool started_ = false;
  bool ready_ = false;
  bool usable_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs when the library is unloaded or the process ends.
struct KeeperStop {
  KeeperStop() = default;
  KeeperStop(const KeeperStop &) = delete;
  KeeperStop &operator=(const KeeperStop &) = delete;
  ~KeeperStop() {
    if (Keeper *keeper = gKeeper.load(std::memory_order_acquire)) {
      keeper->stop();
    }
  }
} gKeeperStop;

// Closes a hold's descriptor where it lives.
void closeHold(const Hold &h) {
  if (h.fd < 0) {
    return;
  }
  if (h.kept) {
    Keeper::shared().close(h.fd);
  } else {
    ::close(h.fd);
  }
}

// Takes the lock of the item at path (when expected, only if it is that
// item); the lock's id or -1 with errno set.
int lockItem(const char *path, const struct stat *expected, bool wait) {
  std::vector<Hold> &held = tHolds.current();
  if (expected != nullptr) {
    // Held by this thread already: no writer can have replaced it since.
    const auto found = std::find_if(held.begin(), held.end(), [expected](const Hold &h) {
      return h.device == expected->st_dev && h.inode == expected->st_ino;
    });
    if (found != held.end()) {
      ++found->takes;
      return found->id();
    }
  }
  Keeper &keeper = Keeper::shared();
  const bool kept = keeper.inUse();
  Wait pauses(wait);
  for (;;) {
    Attempt a;
    a.path = path;
    if (::stat(path, &a.st) != 0) {
      return -1;
    }
    if (expected != nullptr && !sameItem(a.st, *expected)) {
      errno = ESTALE;
      return -1;
    }
    const auto found = std::find_if(held.begin(), held.end(), [&a](const Hold &h) {
      return h.device == a.st.st_dev && h.inode == a.st.st_ino;
    });
    if (found != held.end()) {
      ++found->takes;
      return found->id();
    }
    held.reserve(held.size() + 1);  // before the lock: nothing can fail after it
    if (kept) {
      keeper.run(a);
    } else {
      attempt(a);
    }
    switch (a.outcome) {
    case Attempt::Held:
    case Attempt::NothingToLock: {
      held.push_back({static_cast<uint64_t>(a.st.st_dev), static_cast<uint64_t>(a.st.st_ino), a.fd,
                      1, gNextSerial.fetch_add(1), kept});
      return held.back().id();
    }
    case Attempt::Busy:
      if (!pauses.pause()) {
        return -1;
      }
      break;
    case Attempt::Replaced:
      if (expected != nullptr) {
        errno = ESTALE;
        return -1;
      }
      break;
    case Attempt::Failed:
      errno = a.error;
      return -1;
    }
  }
}

void Holds::closeAll() {
  for (const Hold &h : held) {
    closeHold(h);
  }
  held.clear();
}

}  // namespace

extern "C" {

int QZItemLockPath(const char *path) {
  if (path == nullptr || *path == '\0') {
    errno = path == nullptr ? EINVAL : ENOENT;
    return -1;
  }
  errno = ENOMEM;  // the answer should the bookkeeping fail
  return qz::guarded<int>(-1, [&] { return lockItem(path, nullptr, true); });
}

int QZItemLockIdentified(const char *path, uint64_t device, uint64_t inode, int tryOnly) {
  if (path == nullptr || *path == '\0') {
    errno = path == nullptr ? EINVAL : ENOENT;
    return -1;
  }
  struct stat expected {};
  expected.st_dev = static_cast<dev_t>(device);
  expected.st_ino = static_cast<ino_t>(inode);
  errno = ENOMEM;
  return qz::guarded<int>(-1, [&] { return lockItem(path, &expected, tryOnly == 0); });
}

void QZItemUnlock(int lock) {
  if (lock < 0) {
    return;
  }
  std::vector<Hold> &held = tHolds.current();
  const auto found =
      std::find_if(held.begin(), held.end(), [lock](const Hold &h) { return h.id() == lock; });
  if (found == held.end()) {
    return;
  }
  if (--found->takes == 0) {
    closeHold(*found);  // the last descriptor of its description: the lock goes
    held.erase(found);
  }
}

void QZItemLockUseCallersDescriptors(void) {
  Keeper::shared().useCallersDescriptors();
}

uint64_t QZItemLockHoldSerial(uint64_t device, uint64_t inode) {
  std::vector<Hold> &held = tHolds.current();
  const auto found = std::find_if(held.begin(), held.end(), [&](const Hold &h) {
    return h.device == device && h.inode == inode;
  });
  return found != held.end() ? found->serial : 0;
}

}  // extern "C"
