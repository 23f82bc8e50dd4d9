// File references. A reference holds an index into a process-wide table of
// paths with the identity of the item that was found there (device, inode,
// and birth time where the file system keeps one, since a deleted file's
// inode number is soon reused); it resolves back to the path while the same
// item is still there.
#include "carbon/Files.h"

#include "carbon/FileReference_p.h"
#include "foundation/ItemLock.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr uint32_t kMagic = 0x515A4652;  // "QZFR"

// The layout of FSRef's 80 bytes.
struct Record {
  uint32_t magic;
  uint32_t index;
  uint64_t device;
  uint64_t inode;
  uint32_t type;  // the S_IFMT bits of the item
  uint32_t check;
  int64_t birthSeconds;
  uint32_t birthNanoseconds;
  uint32_t hasBirth;
  uint64_t serial;  // of the table entry at index
  // The item's status as found with the identity (hasStatus: all of it).
  uint32_t owner;
  uint32_t group;
  int64_t modifiedSeconds;
  uint32_t modifiedNanoseconds;
  uint16_t permissions;
  uint16_t hasStatus;
};
static_assert(sizeof(Record) == sizeof(FSRef));

uint32_t checkOf(const Record &record) {
  uint64_t mix = (uint64_t{record.magic} << 32) ^ record.index;
  mix = (mix ^ record.device) * 0x9E3779B97F4A7C15ULL;
  mix = (mix ^ record.inode) * 0x9E3779B97F4A7C15ULL;
  mix = (mix ^ record.type) * 0x9E3779B97F4A7C15ULL;
  mix = (mix ^ static_cast<uint64_t>(record.birthSeconds)) * 0x9E3779B97F4A7C15ULL;
  mix = (mix ^ record.serial) * 0x9E3779B97F4A7C15ULL;
  mix ^= (uint64_t{record.birthNanoseconds} << 1) | record.hasBirth;
  return static_cast<uint32_t>(mix ^ (mix >> 32));
}

// Types of this file's own, so that the containers made of them stay
// private to the library instead of being exported with the std templates.
struct PathHash {
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
};
struct StoredPath {
  std::string text;
  uint64_t serial = 0;  // 0: empty
};

// The paths of the references made in the process, each once, in rings of
// a fixed number of entries: a new path takes the place of the oldest of
// its ring, whose references then no longer resolve (errFSBadFSRef). The
// rings are chosen by the path's hash, each with its own lock, so that the
// threads of a bulk run, each making a reference a file, seldom wait for
// one another. A reference stays good while a ring's worth of other paths
// (about kCapacity in all) have not been made into references; work on a
// file holds its reference for far less than that, and the table's memory
// stays bounded however many files a process tags.
class PathTable {
public:
  static constexpr size_t kRings = 16;
  static constexpr size_t kRingSize = 512;
  static constexpr size_t kCapacity = kRings * kRingSize;

  // The entry of path, adding it when it is new.
  void intern(const std::string &path, uint32_t &index, uint64_t &serial) {
    const size_t hash = PathHash()(path);
    const size_t number = (hash >> 32) % kRings;
    Ring &ring = rings_[number];
    std::lock_guard<std::mutex> guard(ring.lock);
    auto found = ring.indices.find(path);
    if (found != ring.indices.end()) {
      index = found->second;
      serial = ring.paths[index % kRingSize].serial;
      return;
    }
    if (ring.paths.size() < kRingSize) {
      ring.paths.emplace_back();
    }
    const size_t place = ring.next % kRingSize;
    ++ring.next;
    index = static_cast<uint32_t>(number * kRingSize + place);
    StoredPath &entry = ring.paths[place];
    if (entry.serial != 0) {
      ring.indices.erase(std::string_view(entry.text));
    }
    entry.text = path;
    // Serials only tell apart the entries that held one index, so a
    // ring's own count serves.
    entry.serial = ++ring.lastSerial;
    serial = entry.serial;
    serials_[index].store(entry.serial, std::memory_order_release);
    ring.indices.emplace(std::string_view(entry.text), index);
  }
  // Whether the entry still is the one a reference was made with, asked
  // without the table's lock (for a thread that kept the path itself).
  bool holds(uint32_t index, uint64_t serial) const {
    return index < kCapacity && serial != 0 &&
           serials_[index].load(std::memory_order_acquire) == serial;
  }
  // The path of the entry, when it still is the one the reference was made
  // with.
  bool at(uint32_t index, uint64_t serial, std::string &out) {
    if (index >= kCapacity) {
      return false;
    }
    Ring &ring = rings_[index / kRingSize];
    const size_t place = index % kRingSize;
    std::lock_guard<std::mutex> guard(ring.lock);
    if (place >= ring.paths.size() || ring.paths[place].serial != serial) {
      return false;
    }
    out = ring.paths[place].text;
    return true;
  }

private:
  struct Ring {
    std::mutex lock;
    std::deque<StoredPath> paths;  // entries never move: the views in indices point into them
    size_t next = 0;
    uint64_t lastSerial = 0;
    std::unordered_map<std::string_view, uint32_t, PathHash> indices;
  };
  std::array<Ring, kRings> rings_;
  // The serial of each entry, readable without the lock.
  std::array<std::atomic<uint64_t>, kCapacity> serials_{};
};

PathTable &table() {
  // Never destroyed: references stay resolvable during exit.
  static auto *paths = new PathTable;
  return *paths;
}

// The reference this thread last checked while holding its item's lock.
struct Verified {
  uint64_t hold = 0;
  uint32_t index = 0;
  uint64_t serial = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t check = 0;
};
thread_local Verified tVerified;

// The reference this thread made last, with its path: resolving it (as the
// work on one file does, several times) needs only a look at the entry's
// serial, not the table's lock, which the threads of a bulk run would
// otherwise queue up for.
struct LastMade {
  uint32_t index = 0;
  uint64_t serial = 0;
  std::string path;
};
thread_local LastMade tLastMade;

// The identity of the item at path (a final symbolic link not followed),
// with one system call; the errno on failure.
int identify(const char *path, Record &record) {
  struct statx info;
  constexpr unsigned kStatus = STATX_MODE | STATX_UID | STATX_GID | STATX_MTIME;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME | kStatus,
            &info) != 0) {
    return errno;
  }
  record.hasStatus = (info.stx_mask & kStatus) == kStatus ? 1 : 0;
  record.permissions = static_cast<uint16_t>(info.stx_mode & 07777);
  record.owner = info.stx_uid;
  record.group = info.stx_gid;
  record.modifiedSeconds = info.stx_mtime.tv_sec;
  record.modifiedNanoseconds = info.stx_mtime.tv_nsec;
  record.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  record.inode = info.stx_ino;
  record.type = info.stx_mode & S_IFMT;
  record.hasBirth = (info.stx_mask & STATX_BTIME) != 0 ? 1 : 0;
  record.birthSeconds = record.hasBirth != 0 ? info.stx_btime.tv_sec : 0;
  record.birthNanoseconds = record.hasBirth != 0 ? info.stx_btime.tv_nsec : 0;
  return 0;
}

OSStatus statusOfErrno(int error) {
  switch (error) {
  case ENAMETOOLONG:
    return errFSPathTooLong;
  case ENOMEM:
    return memFullErr;
  default:
    return fnfErr;
  }
}

}  // namespace

namespace qz::files {

OSStatus resolve(const FSRef &ref, std::string &path, bool *isDirectory) {
  Record record;
  memcpy(&record, &ref, sizeof record);
  if (record.magic != kMagic || record.check != checkOf(record)) {
    errno = EINVAL;
    return errFSBadFSRef;
  }
  std::string stored;
  const LastMade &last = tLastMade;
  if (last.serial == record.serial && last.index == record.index &&
      table().holds(record.index, record.serial)) {
    stored = last.path;
  } else if (!table().at(record.index, record.serial, stored)) {
    errno = ESTALE;  // its entry went to a newer reference
    return errFSBadFSRef;
  }
  // Every writer of an item's keywords holds its item lock. Checked once
  // while this thread holds that lock, the item stays the one the lock
  // names for the rest of the hold as far as any writer is concerned (an
  // attribute call by path is no surer a moment after a check than it is
  // later in the same hold): the reference is not checked again.
  const uint64_t hold = QZItemLockHoldSerial(record.device, record.inode);
  Verified &verified = tVerified;
  const bool known = hold != 0 && verified.hold == hold && verified.index == record.index &&
                     verified.serial == record.serial && verified.device == record.device &&
                     verified.inode == record.inode && verified.check == record.check;
  if (!known) {
    Record found{};
    if (identify(stored.c_str(), found) != 0 || found.device != record.device ||
        found.inode != record.inode || found.type != record.type ||
        found.hasBirth != record.hasBirth || found.birthSeconds != record.birthSeconds ||
        found.birthNanoseconds != record.birthNanoseconds) {
      errno = ESTALE;  // the item was replaced, renamed, moved or removed
      return errFSBadFSRef;
    }
    if (hold != 0) {
      verified = {hold, record.index, record.serial, record.device, record.inode, record.check};
    }
  }
  path = std::move(stored);
  if (isDirectory != nullptr) {
    *isDirectory = record.type == S_IFDIR;
  }
  return noErr;
}

}  // namespace qz::files

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) {
  if (path == nullptr || ref == nullptr) {
    return paramErr;
  }
  const char *text = reinterpret_cast<const char *>(path);
  if (*text == '\0') {
    return fnfErr;
  }
  std::string absolute = qz::files::absolutePath(text);
  if (absolute.empty()) {
    return fnfErr;
  }
  if (qz::files::climbs(absolute) && !qz::files::resolveClimbs(absolute)) {
    return fnfErr;
  }
  Record record{};
  if (const int error = identify(absolute.c_str(), record); error != 0) {
    return statusOfErrno(error);
  }
  table().intern(absolute, record.index, record.serial);
  tLastMade.index = record.index;
  tLastMade.serial = record.serial;
  tLastMade.path = absolute;
  record.magic = kMagic;
  record.check = checkOf(record);
  memcpy(ref, &record, sizeof record);
  // Made while this thread holds the item's lock, the reference has just
  // been checked under that hold (the identity is the one found now): the
  // first resolution within the hold need not look again.
  if (const uint64_t hold = QZItemLockHoldSerial(record.device, record.inode); hold != 0) {
    tVerified = {hold, record.index, record.serial, record.device, record.inode, record.check};
  }
  if (isDirectory != nullptr) {
    *isDirectory = record.type == S_IFDIR;
  }
  return noErr;
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize) {
  if (ref == nullptr || path == nullptr) {
    return paramErr;
  }
  std::string resolved;
  const OSStatus status = qz::files::resolve(*ref, resolved, nullptr);
  if (status != noErr) {
    return status;
  }
  if (resolved.size() >= maxPathSize) {
    return errFSPathTooLong;
  }
  memcpy(path, resolved.c_str(), resolved.size() + 1);
  return noErr;
}

OSStatus QZFSRefGetIdentity(const FSRef *ref, uint64_t *device, uint64_t *inode, UInt32 *type) {
  if (ref == nullptr) {
    return paramErr;
  }
  Record record;
  memcpy(&record, ref, sizeof record);
  if (record.magic != kMagic || record.check != checkOf(record)) {
    return errFSBadFSRef;
  }
  if (device != nullptr) {
    *device = record.device;
  }
  if (inode != nullptr) {
    *inode = record.inode;
  }
  if (type != nullptr) {
    *type = record.type;
  }
  return noErr;
}

OSStatus QZFSRefGetStatus(const FSRef *ref, struct stat *status) {
  if (ref == nullptr || status == nullptr) {
    return paramErr;
  }
  Record record;
  memcpy(&record, ref, sizeof record);
  if (record.magic != kMagic || record.check != checkOf(record)) {
    return errFSBadFSRef;
  }
  if (record.hasStatus == 0) {
    return fnfErr;
  }
  *status = {};
  status->st_mode = static_cast<mode_t>(record.type | record.permissions);
  status->st_uid = record.owner;
  status->st_gid = record.group;
  status->st_mtim.tv_sec = static_cast<time_t>(record.modifiedSeconds);
  status->st_mtim.tv_nsec = static_cast<long>(record.modifiedNanoseconds);
  return noErr;
}
