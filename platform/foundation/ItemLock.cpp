#include "ItemLock.h"

#include "Guarded_p.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Byte-range locks cost nothing for the bytes nobody holds (the lock files
// stay empty), so the table is wide: an item shares its slot with one that
// a long-running writer holds only about once in sixteen million. The slots
// are spread over several files, because the kernel keeps the locks of one
// file under one spinlock, for which the threads of a bulk run would
// otherwise queue.
constexpr uint64_t kSlots = uint64_t{1} << 24;
constexpr int kTables = QZ_ITEM_LOCK_TABLES;
constexpr long kDefaultWaitMilliseconds = 5000;
constexpr long kFirstPauseMicroseconds = 500;
constexpr long kLongestPauseMicroseconds = 50 * 1000;
constexpr char kRuntimeFolderName[] = "qzkeywords";

// One slot this thread holds, how many takes it has, and the number of
// this hold (unique in the process).
struct Hold {
  int slot;
  int takes;
  uint64_t serial;
};

// Forks seen by this process's children: a child's copy of a thread's
// holds describes the parent's locks (its descriptor shares the parent's
// open file description), so it counts for nothing there.
std::atomic<unsigned> gForks{0};
std::atomic<uint64_t> gNextSerial{1};
void onFork() {
  gForks.fetch_add(1);
}
const bool gForkWatched = [] { return ::pthread_atfork(nullptr, nullptr, onFork) == 0; }();

// The holds of this thread, and the lock table's files opened once for the
// thread: each thread has its own open file descriptions, so that the
// threads of one process exclude each other as other processes do.
struct Holds {
  unsigned forks = 0;
  std::array<int, kTables> fds = filled(-1);  // all open or none
  std::string place;  // the variables that chose the table, as they were then
  std::vector<Hold> held;

  static std::array<int, kTables> filled(int value) {
    std::array<int, kTables> all{};
    all.fill(value);
    return all;
  }
  bool open() const { return fds[0] >= 0; }
  // Closing releases whatever the thread still held through them.
  void close() {
    for (int &fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }
  }
  ~Holds() { close(); }
  std::vector<Hold> &current() {
    (void)gForkWatched;
    const unsigned now = gForks.load(std::memory_order_relaxed);
    if (forks != now) {
      close();  // the parent's locks live on in the parent
      held.clear();
      forks = now;
    }
    return held;
  }
};
thread_local Holds tHolds;

int tableOf(int slot) {
  return slot % kTables;
}

int slotOf(uint64_t device, uint64_t inode) {
  // splitmix64 of both numbers, so that neighbouring inodes spread out.
  uint64_t x = device * 0x9E3779B97F4A7C15ULL ^ inode;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return static_cast<int>(x % kSlots);
}

// A folder of this user's own that nobody else may enter, opened; -1 when
// fd does not name one (it is then closed).
int privateFolder(int fd) {
  struct stat st {};
  if (fd < 0) {
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int openFolder(const char *path) {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The private folder name in the folder parent, made when missing, opened;
// -1 when there is none to be had.
int privateFolderIn(int parent, const char *name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
    return -1;
  }
  return privateFolder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder that holds the lock table, opened: "qzkeywords" in the runtime
// folder when that is private, else "qzkeywords-<uid>" in TMPDIR or /tmp.
int lockFolder() {
  const char *runtime = ::secure_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const int parent = privateFolder(openFolder(runtime));
    if (parent >= 0) {
      const int fd = privateFolderIn(parent, kRuntimeFolderName);
      ::close(parent);
      if (fd >= 0) {
        return fd;
      }
    }
  }
  const char *base = ::secure_getenv("TMPDIR");
  if (base == nullptr || base[0] != '/') {
    base = "/tmp";
  }
  const std::string folder =
      std::string(base) + "/qzkeywords-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return -1;
  }
  return privateFolder(openFolder(folder.c_str()));
}

// One file of the lock table in folder, opened for writing (a write lock
// needs it); -1 when it is not a regular file of the user's own.
int openTableFile(int folder, int table) {
  const std::string name = "items." + std::to_string(table) + ".lock";
  const int fd = ::openat(folder, name.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

// Every file of the lock table, opened into fds; false with ENOLCK (and
// nothing open) when there is no table to be had.
bool openLockTable(std::array<int, kTables> &fds) {
  const int folder = lockFolder();
  bool opened = folder >= 0;
  for (int table = 0; opened && table < kTables; ++table) {
    fds[table] = openTableFile(folder, table);
    opened = fds[table] >= 0;
  }
  if (folder >= 0) {
    ::close(folder);
  }
  if (!opened) {
    for (int &fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }
    errno = ENOLCK;
  }
  return opened;
}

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

// Takes the slot's byte on fd, retrying with a growing pause until the wait
// is over; false with errno set (EBUSY for a wait that ran out).
bool lockSlot(int fd, int slot, bool wait) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = slot;
  range.l_len = 1;
  const long long deadline = nowMicroseconds() + (wait ? waitMilliseconds() * 1000 : 0);
  long pause = kFirstPauseMicroseconds;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) {
      return true;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return false;
    }
    const long long left = deadline - nowMicroseconds();
    if (left <= 0) {
      errno = EBUSY;
      return false;
    }
    const long long sleep = std::min<long long>(pause, left);
    const timespec interval{static_cast<time_t>(sleep / 1000000),
                            static_cast<long>(sleep % 1000000) * 1000};
    ::nanosleep(&interval, nullptr);
    pause = std::min(pause * 2, kLongestPauseMicroseconds);
  }
}

// What decides where the lock table is.
std::string placeOfTable() {
  std::string place;
  for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (const char *value = ::secure_getenv(name)) {
      place += value;
    }
    place += '\0';
  }
  return place;
}

bool unlockSlot(int fd, int slot) {
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = slot;
  range.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

int lockItem(uint64_t device, uint64_t inode, bool wait) {
  std::vector<Hold> &held = tHolds.current();
  const int slot = slotOf(device, inode);
  const auto found =
      std::find_if(held.begin(), held.end(), [slot](const Hold &h) { return h.slot == slot; });
  if (found != held.end()) {
    ++found->takes;
    return slot;
  }
  held.reserve(held.size() + 1);  // before the lock: nothing can fail after it
  // The table is opened once per thread, and again only when the
  // variables that choose it change while nothing is held.
  std::string place = placeOfTable();
  if (tHolds.open() && held.empty() && place != tHolds.place) {
    tHolds.close();
  }
  if (!tHolds.open()) {
    if (!openLockTable(tHolds.fds)) {
      return -1;
    }
    tHolds.place = std::move(place);
  }
  if (!lockSlot(tHolds.fds[tableOf(slot)], slot, wait)) {
    return -1;
  }
  held.push_back({slot, 1, gNextSerial.fetch_add(1)});
  return slot;
}

}  // namespace

extern "C" {

int QZItemLock(uint64_t device, uint64_t inode) {
  errno = ENOMEM;  // the answer should the bookkeeping fail
  return qz::guarded<int>(-1, [&] { return lockItem(device, inode, true); });
}

int QZItemTryLock(uint64_t device, uint64_t inode) {
  errno = ENOMEM;
  return qz::guarded<int>(-1, [&] { return lockItem(device, inode, false); });
}

int QZItemLockPath(const char *path) {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (::stat(path, &st) != 0) {
    return -1;
  }
  return QZItemLock(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

void QZItemUnlock(int lock) {
  if (lock < 0) {
    return;
  }
  std::vector<Hold> &held = tHolds.current();
  const auto found =
      std::find_if(held.begin(), held.end(), [lock](const Hold &h) { return h.slot == lock; });
  if (found == held.end()) {
    return;
  }
  if (--found->takes == 0) {
    if (!unlockSlot(tHolds.fds[tableOf(lock)], lock)) {
      // A lock that cannot be given back goes with the descriptors.
      tHolds.close();
      held.clear();
      return;
    }
    held.erase(found);
  }
}

uint64_t QZItemLockHoldSerial(uint64_t device, uint64_t inode) {
  std::vector<Hold> &held = tHolds.current();
  const int slot = slotOf(device, inode);
  const auto found =
      std::find_if(held.begin(), held.end(), [slot](const Hold &h) { return h.slot == slot; });
  return found != held.end() ? found->serial : 0;
}

}  // extern "C"
