/// @file ItemLock.h
/// Exclusive locks on items (files and folders), to serialise the
/// read-modify-write of one item's attributes, and the whole-file
/// replacements that rewrite an image, across threads, processes, users and
/// login environments.
///
/// The lock lives on the item itself, the one place that every writer of it
/// shares and that nobody can take in advance:
/// - a regular file is opened for writing (writing its user attributes needs
///   that right anyway) and one byte far beyond any real end of file is
///   locked with an open-file-description lock (F_OFD_SETLK). Only a process
///   that may write the file can hold that byte; a program that locks byte
///   ranges of its own file is never disturbed, and one that locks the whole
///   file only makes writers wait (a bounded wait, below). On NFS the lock
///   reaches the server, so writers on other hosts are excluded too.
/// - a folder is opened for reading and locked with flock(2).
/// - a FIFO, socket or device is never opened: it carries no user
///   attributes, so there is nothing to serialise and the lock is held
///   without a descriptor. So is a file that the caller may not open for
///   writing (EACCES, EPERM, EROFS): no write of this caller can follow, and
///   the attribute call itself reports why.
/// A lock taken by path checks, once held, that the path still names the
/// item locked: a writer that replaced the file meanwhile (a new inode at the
/// path, as a whole-file replacement makes) sends it to the new item.
///
/// The descriptor of a hold stays open until its release. Closing any
/// descriptor of a file drops the classic record locks (F_SETLK) that the
/// process holds on it, and a host may hold those on the very files it tags:
/// so the descriptors live in a descriptor table of their own, that of a
/// keeper thread of the layer that opens, locks and closes for the callers.
/// A process that holds no such locks may keep them in its own table
/// instead (QZItemLockUseCallersDescriptors: QZ_ITEM_LOCK_DESCRIPTORS an
/// item held, nested holds included).
///
/// A lock never waits for ever: it retries with a growing pause for a few
/// seconds (QZ_ITEM_LOCK_TIMEOUT_MS, read with secure_getenv, may shorten
/// that, never lengthen it), then gives up with EBUSY. One thread taking an
/// item it already holds just nests: each take needs its release. A child
/// made by fork holds none of its parent's locks.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "qzplatform_export.h"

#include <stdint.h>

/// The descriptors one held item keeps open (nested holds share it).
#define QZ_ITEM_LOCK_DESCRIPTORS 1

#ifdef __cplusplus
extern "C" {
#endif

/// Takes the lock of the item at path, a final symbolic link followed (the
/// item the link leads to is locked). Answers a lock (a number >= 0, to be
/// given to QZItemUnlock) or -1 with errno set: EBUSY when another holder
/// kept it for the whole wait, as stat sets it when nothing is there, EMFILE
/// or ENFILE when no descriptor can be had, ENOMEM.
QZPLATFORM_EXPORT int QZItemLockPath(const char *path);
/// As QZItemLockPath, for the item at path only if it is still the one with
/// this device and inode: ESTALE when path names another item by now (or
/// ENOENT when nothing). With tryOnly, no wait: EBUSY at once when another
/// holder has it.
QZPLATFORM_EXPORT int QZItemLockIdentified(const char *path, uint64_t device, uint64_t inode,
                                           int tryOnly);
/// Releases one take of a lock; -1 is ignored.
QZPLATFORM_EXPORT void QZItemUnlock(int lock);
/// Says that this process holds no classic record locks (F_SETLK) on the
/// files it locks, so that its threads may keep the locks' descriptors in
/// the process's own table (faster: no hand-over to the keeper thread). A
/// program of its own, like the command-line tool, calls it at start,
/// before any lock.
QZPLATFORM_EXPORT void QZItemLockUseCallersDescriptors(void);
/// The number of the calling thread's hold of the item's lock, unique in
/// the process for each first take (nested takes share it); 0 when the
/// thread does not hold it. No system call.
QZPLATFORM_EXPORT uint64_t QZItemLockHoldSerial(uint64_t device, uint64_t inode);

#ifdef __cplusplus
}

#include <utility>

namespace qz {

/// Holds one take of an item lock until destruction.
///
///   auto lock = qz::ItemLock::path(file);
///   if (!lock) { ... errno says why (EBUSY: held elsewhere) ... }
class ItemLock {
public:
  ItemLock() = default;
  ItemLock(const ItemLock &) = delete;
  ItemLock &operator=(const ItemLock &) = delete;
  /// Takes over the lock; other holds nothing afterwards.
  ItemLock(ItemLock &&other) noexcept : lock_(std::exchange(other.lock_, -1)) {}
  /// Releases what this held and takes over what other held.
  ItemLock &operator=(ItemLock &&other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
  }
  ~ItemLock() { unlock(); }

  /// The lock of the item at path (QZItemLockPath()).
  static ItemLock path(const char *path) { return ItemLock(QZItemLockPath(path)); }
  /// The lock of the item of that device and inode (QZItemLockIdentified()), waiting for it.
  static ItemLock identified(const char *path, uint64_t device, uint64_t inode) {
    return ItemLock(QZItemLockIdentified(path, device, inode, 0));
  }
  /// As identified(), without waiting: holds nothing (EBUSY) when the lock is held elsewhere.
  static ItemLock tryIdentified(const char *path, uint64_t device, uint64_t inode) {
    return ItemLock(QZItemLockIdentified(path, device, inode, 1));
  }

  /// Whether a lock is held.
  bool held() const { return lock_ >= 0; }
  /// held()
  explicit operator bool() const { return held(); }
  /// Releases the lock now; nothing is held afterwards.
  void unlock() { QZItemUnlock(std::exchange(lock_, -1)); }

private:
  explicit ItemLock(int lock) : lock_(lock) {}
  int lock_ = -1;
};

}  // namespace qz
#endif
