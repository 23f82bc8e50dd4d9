#include "FileReplacement.h"

#include "corefoundation/FileIO_p.h"
#include "corefoundation/Guarded_p.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using qz::fileio::Descriptor;
using qz::fileio::randomSuffix;
using qz::fileio::temporaryPrefix;

void identityOf(const struct stat &st, QZFileIdentity &identity) {
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = static_cast<uint64_t>(st.st_size);
  identity.modifiedSeconds = st.st_mtim.tv_sec;
  identity.modifiedNanoseconds = st.st_mtim.tv_nsec;
  identity.links = st.st_nlink;
}

bool sameFile(const struct stat &st, const QZFileIdentity &identity) {
  return st.st_dev == identity.device && st.st_ino == identity.inode &&
         static_cast<uint64_t>(st.st_size) == identity.size &&
         st.st_mtim.tv_sec == identity.modifiedSeconds &&
         st.st_mtim.tv_nsec == identity.modifiedNanoseconds;
}

// The file a path leads to, every link resolved, split into folder and name.
int resolve(const char *path, std::string &dir, std::string &base) {
  if (path == nullptr || *path == '\0') {
    return EINVAL;
  }
  std::string full = path;
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = ::realpath(path, nullptr);
    if (real == nullptr) {
      return errno;
    }
    full = real;
    std::free(real);
  }
  qz::fileio::splitPath(full, dir, base);
  if (base.empty() || base == "." || base == "..") {
    return EINVAL;
  }
  return 0;
}

// Temporaries are named as temporaryPrefix and randomSuffix make them. A
// file being replaced is written unnamed (O_TMPFILE) where the file system
// allows it and gets its temporary name only just before the rename, so a
// killed writer almost never leaves one; one that does (or a writer on a
// file system without unnamed files) is removed by a later writer into the
// same folder once its process is gone.
//
// Whether name is a temporary of our pattern whose writer is gone.
bool isStaleTemporary(std::string_view name) {
  constexpr std::string_view kMarker = ".qztmp.";
  if (name.size() < 2 || name[0] != '.') {
    return false;
  }
  const size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker < 2) {
    return false;
  }
  const std::string_view rest = name.substr(marker + kMarker.size());
  long pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
      *end != '.' || end + 1 == rest.data() + rest.size() || pid <= 0 || pid > INT_MAX) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void removeStaleTemporariesNow(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  DIR *listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent *entry = ::readdir(listing)) {
    if (isStaleTemporary(entry->d_name)) {
      ::unlinkat(folder, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// Listing a folder costs in proportion to its size, and a run replaces
// many files of one folder: each folder is looked through at most once a
// while per process (the first replacement in it, then again after the
// interval).
void removeStaleTemporaries(int folder) {
  constexpr auto kInterval = std::chrono::seconds(30);
  struct stat st {};
  if (::fstat(folder, &st) != 0) {
    return;
  }
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, std::chrono::steady_clock::time_point> lastLook;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, fresh] = lastLook.try_emplace({st.st_dev, st.st_ino}, now);
    if (!fresh && now - it->second < kInterval) {
      return;
    }
    it->second = now;
    if (lastLook.size() > 4096) {
      // A long-lived host writing into very many folders: forget the old.
      for (auto old = lastLook.begin(); old != lastLook.end();) {
        old = now - old->second >= kInterval ? lastLook.erase(old) : std::next(old);
      }
    }
  }
  removeStaleTemporariesNow(folder);
}

// Reads a list or a value whose size may change between calls: into buffer
// as it is, grown to what get reports whenever that is too small; one call
// when it fits.
template <typename Get> ssize_t readGrowing(std::vector<char> &buffer, Get get) {
  for (;;) {
    const ssize_t got = get(buffer.data(), buffer.size());
    if (got >= 0 || errno != ERANGE) {
      return got;
    }
    const ssize_t needed = get(nullptr, 0);
    if (needed < 0) {
      return needed;
    }
    buffer.resize(static_cast<size_t>(needed) + 64);
  }
}

// Every attribute of a file, by name, for comparing two files.
int readAttributes(int fd, std::map<std::string, std::string> &attributes) {
  std::vector<char> names(1024);
  const ssize_t size =
      readGrowing(names, [&](char *into, size_t room) { return ::flistxattr(fd, into, room); });
  if (size < 0) {
    return errno == ENOTSUP ? 0 : errno;
  }
  std::vector<char> value(4096);
  for (ssize_t at = 0; at < size;) {
    const char *name = names.data() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t length = readGrowing(
        value, [&](char *into, size_t room) { return ::fgetxattr(fd, name, into, room); });
    if (length < 0) {
      if (errno == ENODATA) {
        continue;  // gone since the listing: the comparison tells
      }
      return errno;
    }
    attributes.emplace(name, std::string(value.data(), static_cast<size_t>(length)));
  }
  return 0;
}

// The inode flags (chattr) that a new file can carry for the old one: the
// rest either cannot be set by a writer (immutable, append-only: such a
// file cannot be replaced at all) or belong to the file system.
constexpr int kCarriedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL |
                              FS_NOCOMP_FL | FS_NOCOW_FL | FS_SECRM_FL | FS_UNRM_FL;

// Gives the new file (still empty: some flags are taken only then) the
// old one's carried flags. Nothing to do where the file system keeps no
// flags; an error when it keeps them and refuses them to the new file.
int carryFlags(int from, int to) {
  int flags = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &flags) != 0) {
    return 0;  // no flags kept here
  }
  const int carried = flags & kCarriedFlags;
  if (carried == 0) {
    return 0;
  }
  int now = 0;
  if (::ioctl(to, FS_IOC_GETFLAGS, &now) != 0) {
    return errno;
  }
  if ((now & carried) == carried) {
    return 0;
  }
  now |= carried;
  if (::ioctl(to, FS_IOC_SETFLAGS, &now) != 0) {
    return errno;
  }
  return 0;
}

int fsyncFolder(int folder) {
  return ::fsync(folder) == 0 || errno == EINVAL ? 0 : errno;
}

// Makes a rename just made in folder durable. Replacements in one folder at
// the same time share the folder's syncs: a sync begun after a rename covers
// it, so a writer waits for the sync in flight and then for one begun after
// its own rename (or begins it), instead of queueing a sync of its own
// behind every other. Each caller still returns only once its rename is on
// disk, with the error of a sync that covered it.
int syncFolderAfterRename(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) {
    return fsyncFolder(folder);
  }
  struct State {
    uint64_t renamed = 0;  // renames counted so far
    uint64_t synced = 0;   // renames up to this one are on disk
    bool syncing = false;
    unsigned users = 0;
  };
  static std::mutex mutex;
  static std::condition_variable changed;
  static std::map<std::pair<dev_t, ino_t>, State> states;
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  std::unique_lock<std::mutex> lock(mutex);
  State &state = states[key];  // stays in place while users > 0
  ++state.users;
  const uint64_t mine = ++state.renamed;
  int error = 0;
  while (state.synced < mine) {
    if (state.syncing) {
      changed.wait(lock);
      continue;
    }
    state.syncing = true;
    const uint64_t upTo = state.renamed;
    lock.unlock();
    error = fsyncFolder(folder);
    lock.lock();
    state.syncing = false;
    if (error == 0 && upTo > state.synced) {
      state.synced = upTo;
    }
    changed.notify_all();
    if (error != 0) {
      break;
    }
  }
  if (--state.users == 0) {
    states.erase(key);
  }
  return error;
}

std::string temporaryName(const std::string &base) {
  return temporaryPrefix(base) + std::to_string(::getpid()) + "." + randomSuffix();
}

// One replacement up to its sync: the new content, whole, in a temporary of
// the folder (unnamed where the file system allows it) with everything it
// keeps of the old file.
struct Prepared {
  int folder = -1;  // not owned: the caller keeps it open until the end
  std::string base;
  Descriptor fd;
  std::string temporary;  // its name, while it has one
  bool fresh = false;     // a new file, never put over one that exists
  QZFileIdentity identity{};
  // The old file's change time when its attributes, mode and owner were
  // read: any change to them since moves it.
  struct timespec copiedAt {};
  // The old file's attributes as they were copied.
  std::map<std::string, std::string> copied;

  // Gives up: the temporary goes, the file stays as it was.
  int drop(int error) {
    fd.reset();
    if (!temporary.empty()) {
      ::unlinkat(folder, temporary.c_str(), 0);
      temporary.clear();
    }
    return error;
  }
};

bool sameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes the temporary of the replacement of base in folder, and gives it
// the old file's owner, mode, attributes and times; everything short of the
// sync and the rename. Nothing is left on failure.
int prepare(int folder, const std::string &base, const char *bytes, size_t size,
            const QZFileIdentity *identity, Prepared &r) {
  r.folder = folder;
  r.base = base;
  r.fresh = identity == nullptr;
  if (r.fresh) {
    // A new file: named only once whole, and never over one that exists.
    r.fd.reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (r.fd.get() < 0) {
      // No unnamed files on this file system: a named temporary, moved to
      // the name only when nothing is there.
      removeStaleTemporaries(folder);
      r.temporary = temporaryName(base);
      r.fd.reset(::openat(folder, r.temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (r.fd.get() < 0) {
        r.temporary.clear();
        return errno;
      }
    }
    if (!qz::fileio::writeAll(r.fd.get(), std::string_view(bytes, size))) {
      return r.drop(errno);
    }
    return 0;
  }

  // The old file, held open: what the new one must match and keep.
  r.identity = *identity;
  Descriptor old(
      ::openat(folder, base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (old.get() < 0) {
    return errno == ELOOP ? EINVAL : errno;
  }
  struct stat st {};
  if (::fstat(old.get(), &st) != 0) {
    return errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return EINVAL;
  }
  if (!sameFile(st, *identity)) {
    return ESTALE;
  }
  if (st.st_nlink > 1) {
    return EMLINK;
  }
  r.copiedAt = st.st_ctim;
  // The rename needs the right to write into the folder, and the user may
  // write into the file itself only when its mode says so.
  if (::faccessat(folder, base.c_str(), W_OK, AT_EACCESS) != 0) {
    return errno;
  }
  removeStaleTemporaries(folder);

  r.fd.reset(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (r.fd.get() < 0) {
    r.temporary = temporaryName(base);
    r.fd.reset(::openat(folder, r.temporary.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (r.fd.get() < 0) {
      r.temporary.clear();
      return errno;
    }
  }
  const int fd = r.fd.get();
  if (const int error = carryFlags(old.get(), fd)) {
    return r.drop(error);
  }
  if (!qz::fileio::writeAll(fd, std::string_view(bytes, size))) {
    return r.drop(errno);
  }
  // Owner first (a change of owner clears set-id bits and capabilities),
  // then the mode, then the attributes (ACLs and capabilities among them),
  // then the times (every write before them would move the mtime).
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    return r.drop(errno);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) {
    return r.drop(errno);
  }
  if (const int error = readAttributes(old.get(), r.copied)) {
    return r.drop(error);
  }
  for (const auto &[name, value] : r.copied) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return r.drop(errno);
    }
  }
  // The kernel drops what the writer may not set (a set-group-id bit in a
  // group the owner is not in) without an error: such a file is not
  // replaced rather than replaced with less.
  struct stat made {};
  if (::fstat(fd, &made) != 0) {
    return r.drop(errno);
  }
  if ((made.st_mode & 07777) != (st.st_mode & 07777) || made.st_uid != st.st_uid ||
      made.st_gid != st.st_gid) {
    return r.drop(EPERM);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) {
    return r.drop(errno);
  }
  return 0;
}

// Whether the old file, now under the temporary's name, still holds what
// was read of it: its inode, content (size and modification time), mode and
// owner (the rename itself moves the change time, so that can no longer
// tell). Its attributes are opened into old for the caller.
bool contentUnchanged(const Prepared &r, Descriptor &old) {
  old.reset(::openat(r.folder, r.temporary.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  struct stat made {};
  if (old.get() < 0 || ::fstat(old.get(), &st) != 0 || ::fstat(r.fd.get(), &made) != 0) {
    return false;
  }
  return sameFile(st, r.identity) && (st.st_mode & 07777) == (made.st_mode & 07777) &&
         st.st_uid == made.st_uid && st.st_gid == made.st_gid;
}

// Brings onto the new file the attributes that another program changed on
// the old one since base was read of it (it wrote them by path just before
// the exchange of names): each such attribute, unless the new file's own
// has changed since as well (a write of that program after the exchange,
// which is newer). Nothing written by anybody is undone. base is what the
// old file held at the last look, made what it holds now; made, what the
// new file should hold but for others' writes, kept up to date.
void carryLateAttributeChanges(const Prepared &r, int old, std::map<std::string, std::string> &base,
                               std::map<std::string, std::string> &made) {
  std::map<std::string, std::string> now;
  if (readAttributes(old, now) != 0 || now == base) {
    return;
  }
  std::map<std::string, std::string> live;
  if (readAttributes(r.fd.get(), live) != 0) {
    return;
  }
  const auto valueIn = [](const std::map<std::string, std::string> &in,
                          const std::string &name) -> const std::string * {
    const auto found = in.find(name);
    return found != in.end() ? &found->second : nullptr;
  };
  const auto same = [](const std::string *a, const std::string *b) {
    return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
  };
  std::set<std::string> names;
  for (const auto &entry : now) {
    names.insert(entry.first);
  }
  for (const auto &entry : base) {
    names.insert(entry.first);
  }
  for (const auto &name : names) {
    const std::string *was = valueIn(base, name);
    const std::string *late = valueIn(now, name);
    if (same(late, was) || !same(valueIn(live, name), valueIn(made, name))) {
      continue;
    }
    if (late != nullptr) {
      if (::fsetxattr(r.fd.get(), name.c_str(), late->data(), late->size(), 0) == 0) {
        made[name] = *late;
      }
    } else if (::fremovexattr(r.fd.get(), name.c_str()) == 0) {
      made.erase(name);
    }
  }
  base = std::move(now);
}

// The rename of a named temporary over the file. Where the file system can
// exchange two names in one step, it does, and then looks at the old file
// once more, now that no name leads writers to it: attributes that another
// program wrote to it between the last look and the exchange are carried
// onto the new file; content rewritten in place meanwhile sends the old
// file back under its name and refuses the replacement (ESTALE), rather
// than that change being undone.
int exchange(Prepared &r) {
  const int folder = r.folder;
  if (::renameat2(folder, r.temporary.c_str(), folder, r.base.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return r.drop(errno);
    }
    // No exchange here: a plain rename, checked as closely as it can be.
    if (::renameat(folder, r.temporary.c_str(), folder, r.base.c_str()) != 0) {
      return r.drop(errno);
    }
    r.temporary.clear();
    r.fd.reset();
    return 0;
  }
  Descriptor old;
  if (!contentUnchanged(r, old)) {
    if (::renameat2(folder, r.temporary.c_str(), folder, r.base.c_str(), RENAME_EXCHANGE) == 0) {
      return r.drop(ESTALE);  // the old file back, the temporary gone
    }
    // The old file cannot go back under its name: it is kept beside it
    // under a name of its own (never one that is cleared away), and the
    // new one stays.
    const std::string kept = r.base + ".qzkeywords-kept-" + randomSuffix();
    (void)::renameat2(folder, r.temporary.c_str(), folder, kept.c_str(), RENAME_NOREPLACE);
    r.temporary.clear();
    r.fd.reset();
    return ESTALE;
  }
  std::map<std::string, std::string> base = r.copied;
  std::map<std::string, std::string> made = r.copied;
  carryLateAttributeChanges(r, old.get(), base, made);
  // The old file goes (should that fail, it is a temporary like any other
  // left by a writer: the next writer into the folder removes it). A write
  // that found the old file by its name before the exchange may still land
  // on it: one more look once no name leads to it.
  (void)::unlinkat(folder, r.temporary.c_str(), 0);
  carryLateAttributeChanges(r, old.get(), base, made);
  r.temporary.clear();
  // Written and synced before: nothing is left for the close to report.
  r.fd.reset();
  return 0;
}

// Puts a prepared replacement, its content on disk, in place of the file:
// checked once more, named and renamed over it (a new file linked under its
// name). The folder's sync is the caller's.
int install(Prepared &r) {
  const int folder = r.folder;
  if (r.fresh) {
    int error = 0;
    if (r.temporary.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(r.fd.get());
      if (::linkat(AT_FDCWD, self.c_str(), folder, r.base.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error = errno;
      }
    } else if (!r.fd.close()) {
      error = errno;
    } else if (::renameat2(folder, r.temporary.c_str(), folder, r.base.c_str(), RENAME_NOREPLACE) !=
               0) {
      error = errno;
    } else {
      r.temporary.clear();
    }
    return r.drop(error);
  }
  // Last look before the rename: still the file that was read, its
  // attributes, mode and owner as they were copied.
  struct stat now {};
  if (::fstatat(folder, r.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return r.drop(errno);
  }
  if (!sameFile(now, r.identity) || !sameTime(now.st_ctim, r.copiedAt)) {
    return r.drop(ESTALE);
  }
  if (r.temporary.empty()) {
    // Named only now, whole and with everything it keeps, for the rename
    // right after: the one moment at which a kill leaves a temporary.
    const std::string self = "/proc/self/fd/" + std::to_string(r.fd.get());
    for (int attempt = 0; attempt < 8 && r.temporary.empty(); ++attempt) {
      std::string name = temporaryName(r.base);
      if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        r.temporary = std::move(name);
      } else if (errno != EEXIST) {
        return r.drop(errno);
      }
    }
    if (r.temporary.empty()) {
      return r.drop(EEXIST);
    }
  }
  return exchange(r);
}

// Syncs of many files, several at once: a file system serves syncs that
// come together with one flush of its disk's cache, where syncs one after
// another each wait for one of their own. The thread that asks works
// through its list itself and a few helpers, started once and shared by
// every batch of the process, join in; it waits only for syncs a helper
// took.
class SyncHelpers {
public:
  // The process's helpers (none in a child forked after they started:
  // threads do not survive a fork).
  static SyncHelpers *shared() {
    static SyncHelpers *helpers = new SyncHelpers;  // lives as long as its threads
    return helpers->owner_ == ::getpid() ? helpers : nullptr;
  }

  // errors[i] gets the answer of the sync of fds[i].
  void syncAll(const std::vector<int> &fds, std::vector<int> &errors) {
    Job job{&fds, &errors, 0, fds.size()};
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
      start();
    }
    jobs_.push_back(&job);
    wake_.notify_all();
    while (job.next < fds.size()) {
      syncOne(job, lock);
    }
    done_.wait(lock, [&] { return job.unfinished == 0; });
  }

private:
  static constexpr unsigned kHelpers = 32;

  struct Job {
    const std::vector<int> *fds;
    std::vector<int> *errors;
    size_t next;        // the first not taken
    size_t unfinished;  // taken or not, not yet synced
  };

  SyncHelpers() : owner_(::getpid()) {}

  // Takes the next sync of job (one is left) and makes it, unlocked.
  void syncOne(Job &job, std::unique_lock<std::mutex> &lock) {
    const size_t i = job.next++;
    if (job.next == job.fds->size()) {
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    lock.unlock();
    const int error = ::fsync((*job.fds)[i]) == 0 ? 0 : errno;
    lock.lock();
    (*job.errors)[i] = error;
    if (--job.unfinished == 0) {
      done_.notify_all();
    }
  }

  void start() {
    started_ = true;
    // The helpers take no signals: those are the host's threads' to take.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      for (unsigned i = 0; i < kHelpers; ++i) {
        std::thread([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            syncOne(*jobs_.front(), lock);
          }
        }).detach();
      }
    } catch (const std::exception &) {
      // No more threads: those started, and each asking thread, do it all.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Job *> jobs_;  // those with syncs not taken, oldest first
  bool started_ = false;
};

// The temporaries' syncs, several at once where the process may; errors[i]
// gets the answer of entries[i]'s.
void syncAll(const std::vector<Prepared *> &entries, std::vector<int> &errors) {
  std::vector<int> fds;
  fds.reserve(entries.size());
  for (const Prepared *r : entries) {
    fds.push_back(r->fd.get());
  }
  errors.assign(entries.size(), 0);
  if (SyncHelpers *helpers = entries.size() > 1 ? SyncHelpers::shared() : nullptr) {
    helpers->syncAll(fds, errors);
    return;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    errors[i] = ::fsync(fds[i]) == 0 ? 0 : errno;
  }
}

}  // namespace

struct QZReplacementBatch {
  // The folders of the entries waiting, each opened once.
  std::vector<std::pair<std::string, Descriptor>> folders;
  std::vector<Prepared> entries;

  // The folder at dir, opened on first use in the round.
  int folder(const std::string &dir) {
    for (const auto &[path, fd] : folders) {
      if (path == dir) {
        return fd.get();
      }
    }
    Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      return -1;
    }
    folders.emplace_back(dir, std::move(fd));
    return folders.back().second.get();
  }
};

extern "C" {

void QZRemoveStaleTemporariesBeside(const char *path) {
  std::string dir;
  std::string base;
  if (resolve(path, dir, base) != 0) {
    return;
  }
  const Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) {
    qz::guarded([&] { removeStaleTemporaries(folder.get()); });
  }
}

int QZGetFileIdentity(const char *path, QZFileIdentity *identity) {
  struct stat st {};
  if (path == nullptr || identity == nullptr) {
    return EINVAL;
  }
  if (::stat(path, &st) != 0) {
    return errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return EINVAL;
  }
  identityOf(st, *identity);
  return 0;
}

int QZReadWholeFile(const char *path, size_t maxBytes, void **data, size_t *size,
                    QZFileIdentity *identity) {
  if (path == nullptr || data == nullptr || size == nullptr) {
    return EINVAL;
  }
  *data = nullptr;
  *size = 0;
  Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return errno;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return EINVAL;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return EFBIG;
  }
  std::string content;
  if (const int error =
          qz::fileio::readAll(fd.get(), static_cast<size_t>(st.st_size), maxBytes, content)) {
    return error;
  }
  if (!content.empty()) {
    void *copy = std::malloc(content.size());
    if (copy == nullptr) {
      return ENOMEM;
    }
    std::memcpy(copy, content.data(), content.size());
    *data = copy;
  }
  *size = content.size();
  if (identity != nullptr) {
    identityOf(st, *identity);
    identity->size = content.size();
  }
  return 0;
}

int QZReplaceFileKeepingAttributes(const char *path, const void *data, size_t size,
                                   const QZFileIdentity *identity) {
  if (data == nullptr && size > 0) {
    return EINVAL;
  }
  std::string dir;
  std::string base;
  if (const int error = resolve(path, dir, base)) {
    return error;
  }
  Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    return errno;
  }
  Prepared r;
  if (const int error =
          prepare(folder.get(), base, static_cast<const char *>(data), size, identity, r)) {
    return error;
  }
  if (::fsync(r.fd.get()) != 0) {
    return r.drop(errno);
  }
  if (const int error = install(r)) {
    return error;
  }
  return syncFolderAfterRename(folder.get());
}

QZReplacementBatch *QZCreateReplacementBatch(void) {
  return new (std::nothrow) QZReplacementBatch;
}

int QZAddReplacementToBatch(QZReplacementBatch *batch, const char *path, const void *data,
                            size_t size, const QZFileIdentity *identity, size_t *index) {
  if (batch == nullptr || (data == nullptr && size > 0)) {
    return EINVAL;
  }
  std::string dir;
  std::string base;
  if (const int error = resolve(path, dir, base)) {
    return error;
  }
  try {
    const int folder = batch->folder(dir);
    if (folder < 0) {
      return errno;
    }
    Prepared r;
    if (const int error =
            prepare(folder, base, static_cast<const char *>(data), size, identity, r)) {
      return error;
    }
    batch->entries.push_back(std::move(r));
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
  if (index != nullptr) {
    *index = batch->entries.size() - 1;
  }
  return 0;
}

size_t QZReplacementBatchCount(const QZReplacementBatch *batch) {
  return batch != nullptr ? batch->entries.size() : 0;
}

void QZCommitReplacementBatch(QZReplacementBatch *batch, int *errors) {
  if (batch == nullptr) {
    return;
  }
  auto &entries = batch->entries;
  std::vector<Prepared *> all;
  std::vector<int> results;
  all.reserve(entries.size());
  for (auto &r : entries) {
    all.push_back(&r);
  }
  // Every temporary on disk, then each renamed: no name ever leads to
  // content that is not.
  syncAll(all, results);
  for (size_t i = 0; i < entries.size(); ++i) {
    results[i] = results[i] != 0 ? entries[i].drop(results[i]) : install(entries[i]);
  }
  // Each folder synced once, its error given to the files renamed in it.
  for (const auto &[dir, folder] : batch->folders) {
    bool renamed = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      renamed = renamed || (results[i] == 0 && entries[i].folder == folder.get());
    }
    if (!renamed) {
      continue;
    }
    if (const int error = syncFolderAfterRename(folder.get())) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (results[i] == 0 && entries[i].folder == folder.get()) {
          results[i] = error;
        }
      }
    }
  }
  if (errors != nullptr) {
    std::copy(results.begin(), results.end(), errors);
  }
  entries.clear();
  batch->folders.clear();
}

void QZReleaseReplacementBatch(QZReplacementBatch *batch) {
  if (batch == nullptr) {
    return;
  }
  for (auto &r : batch->entries) {
    r.drop(0);
  }
  delete batch;
}

}  // extern "C"
