// Exclusive locks on items (files, folders, anything with a device and an
// inode) that live outside the items themselves, to serialise the
// read-modify-write of one item's attributes across threads and processes.
//
// The locks are byte-range open-file-description locks (F_OFD_SETLK) on the
// slots of one lock table per user, kept in the files "items.0.lock" to
// "items.7.lock" of a private folder (made 0700, checked for owner and
// mode): "qzkeywords" in $XDG_RUNTIME_DIR when that is a folder of the
// user's own that nobody else may enter, else "qzkeywords-<uid>" in $TMPDIR
// or /tmp. An item's slot comes from its device and inode; two items that
// share a slot are merely serialised together. Nothing is ever taken on the
// item itself, so a lock that a host holds on its own file neither blocks
// nor is disturbed. A thread opens the table's files at its first lock and
// keeps them (QZ_ITEM_LOCK_TABLES descriptors) until it ends.
//
// A lock never waits for ever: it retries with a growing pause for a few
// seconds (QZ_ITEM_LOCK_TIMEOUT_MS, read with secure_getenv, may shorten
// that, never lengthen it), then gives up with EBUSY. One thread taking a
// slot it already holds just nests: each take needs its release. Reading
// the table's location never creates anything; the lock file and its folder
// are made by the first lock taken.
#pragma once

#include "qzplatform_export.h"

#include <stdint.h>

// The files of the lock table: the descriptors a thread that locks keeps.
#define QZ_ITEM_LOCK_TABLES 8

#ifdef __cplusplus
extern "C" {
#endif

// Takes the lock of the item with this device and inode. Answers a lock (a
// number >= 0, to be given to QZItemUnlock) or -1 with errno set: EBUSY
// when another holder kept it for the whole wait, ENOLCK when no lock table
// can be had (no private folder, a lock file that is not a regular file of
// the user's own).
QZPLATFORM_EXPORT int QZItemLock(uint64_t device, uint64_t inode);
// As QZItemLock, without waiting: EBUSY at once when another holder has it.
QZPLATFORM_EXPORT int QZItemTryLock(uint64_t device, uint64_t inode);
// Takes the lock of the item at path, a final symbolic link followed (the
// item the link leads to is locked). Stating the item never opens it (a
// FIFO or device returns at once). -1 with errno set as for QZItemLock, or
// as stat sets it when nothing is there.
QZPLATFORM_EXPORT int QZItemLockPath(const char *path);
// Releases one take of a lock; -1 is ignored.
QZPLATFORM_EXPORT void QZItemUnlock(int lock);
// The number of the calling thread's hold of the item's lock, unique in
// the process for each first take (nested takes share it); 0 when the
// thread does not hold it. No system call.
QZPLATFORM_EXPORT uint64_t QZItemLockHoldSerial(uint64_t device, uint64_t inode);

#ifdef __cplusplus
}

#include <utility>

namespace qz {

// Holds one take of an item lock until destruction.
//
//   auto lock = qz::ItemLock::path(file);
//   if (!lock) { ... errno says why (EBUSY: held elsewhere) ... }
class ItemLock {
public:
  ItemLock() = default;
  ItemLock(const ItemLock &) = delete;
  ItemLock &operator=(const ItemLock &) = delete;
  ItemLock(ItemLock &&other) noexcept : lock_(std::exchange(other.lock_, -1)) {}
  ItemLock &operator=(ItemLock &&other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
  }
  ~ItemLock() { unlock(); }

  static ItemLock path(const char *path) { return ItemLock(QZItemLockPath(path)); }
  static ItemLock item(uint64_t device, uint64_t inode) {
    return ItemLock(QZItemLock(device, inode));
  }
  static ItemLock tryItem(uint64_t device, uint64_t inode) {
    return ItemLock(QZItemTryLock(device, inode));
  }

  bool held() const { return lock_ >= 0; }
  explicit operator bool() const { return held(); }
  void unlock() { QZItemUnlock(std::exchange(lock_, -1)); }

private:
  explicit ItemLock(int lock) : lock_(lock) {}
  int lock_ = -1;
};

}  // namespace qz
#endif
