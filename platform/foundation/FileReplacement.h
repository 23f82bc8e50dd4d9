/// @file FileReplacement.h
/// Reading a file whole and replacing it whole, for writers that rewrite a
/// file's content (metadata in an image, a sidecar) and must lose nothing of
/// it but the bytes they change.
///
/// A replacement is a temporary file in the same folder that gets the old
/// file's owner, group, mode, every extended attribute it can list (user.,
/// security., system. ACLs) and its access and modification times, is
/// fsync'ed, and is renamed over the old file in one step (then the folder is
/// fsync'ed; replacements in one folder at the same time share those syncs).
/// A writer killed at any moment leaves the old file or the new one, whole.
/// The temporary is unnamed (O_TMPFILE) where the file system allows it and
/// named only just before its rename, so a kill almost never leaves one
/// behind; a later writer into the folder removes those of writers that are
/// gone. The file gets a new inode: a file with more than one hard link is
/// refused (EMLINK), since the rename would part it from its other names; so
/// is one whose mode, owner or group the writer could not give the new file
/// (EPERM).
///
/// Every function answers 0 or an errno value, and changes nothing on failure.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "qzplatform_export.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// What a replacement checks before its rename: the file is still the one
/// that was read (same device, inode, size and modification time).
typedef struct QZFileIdentity {
  uint64_t device;  ///< st_dev
  uint64_t inode;  ///< st_ino
  uint64_t size;  ///< st_size, in bytes
  int64_t modifiedSeconds;  ///< st_mtim, seconds
  int64_t modifiedNanoseconds;  ///< st_mtim, nanoseconds
  uint64_t links;  ///< st_nlink
} QZFileIdentity;

/// The content of the regular file at path (a final symbolic link followed),
/// into *data (malloc'd, release with free; may be null for an empty file)
/// and *size, with its identity. EFBIG beyond maxBytes, EINVAL for anything
/// that is not a regular file (never blocks on a FIFO or a device).
QZPLATFORM_EXPORT int QZReadWholeFile(const char *path, size_t maxBytes, void **data, size_t *size,
                                      QZFileIdentity *identity);

/// Removes, beside the file at path, the temporaries that killed writers
/// left (at most once a while per folder and process): a writer about to
/// rewrite a file calls it even when it turns out to have nothing to write,
/// so that what a killed run left goes with the next run.
QZPLATFORM_EXPORT void QZRemoveStaleTemporariesBeside(const char *path);

/// The identity of the regular file at path (links followed); ENOENT when
/// nothing is there, EINVAL when it is not a regular file.
QZPLATFORM_EXPORT int QZGetFileIdentity(const char *path, QZFileIdentity *identity);

/// Replaces the file at path (a final symbolic link followed: the file it
/// leads to is replaced, the link stays) with size bytes of data, keeping
/// what the header lists. With identity, the file must still be the one it
/// describes, and its attributes, mode and owner must not change between
/// their copy and the rename (ESTALE otherwise: another writer changed it;
/// nothing written).
/// With a null identity, path must not exist yet: the new file is made with
/// mode 0666 less the umask and never replaces one that appears meanwhile
/// (EEXIST).
QZPLATFORM_EXPORT int QZReplaceFileKeepingAttributes(const char *path, const void *data,
                                                     size_t size, const QZFileIdentity *identity);

/// Replacements made together, for writers of many files: each is prepared
/// as QZReplaceFileKeepingAttributes makes it up to its sync (the content
/// whole in its unnamed temporary, with the old file's owner, mode,
/// attributes and times), then a commit makes every temporary durable at
/// once (their syncs run side by side instead of one after another), checks
/// each file and renames its temporary over it, and syncs each folder once.
/// A writer killed at any moment still leaves each file old or new, whole,
/// and the new content is on disk before the name leads to it.
///
/// The old file is checked twice, as by QZReplaceFileKeepingAttributes: when
/// prepared and just before its rename, where a file changed meanwhile (its
/// content, or its attributes, mode or owner since they were copied) is not
/// replaced (ESTALE). The longer the wait between the two, the likelier that
/// is: commit soon after preparing. A batch is used by one thread at a time
/// and holds two descriptors for each entry waiting (its temporary, its
/// folder's); entries are dropped, their files untouched, when it is
/// released uncommitted.
typedef struct QZReplacementBatch QZReplacementBatch;

/// An empty batch (null when out of memory). Release with
/// QZReleaseReplacementBatch.
QZPLATFORM_EXPORT QZReplacementBatch *QZCreateReplacementBatch(void);

/// Prepares the replacement of the file at path, its arguments as those of
/// QZReplaceFileKeepingAttributes, as entry *index of the batch; the answer
/// is that of everything up to the sync (nothing prepared, no entry, on
/// failure), the rest comes with the commit.
QZPLATFORM_EXPORT int QZAddReplacementToBatch(QZReplacementBatch *batch, const char *path,
                                              const void *data, size_t size,
                                              const QZFileIdentity *identity, size_t *index);

/// The entries added since the last commit.
QZPLATFORM_EXPORT size_t QZReplacementBatchCount(const QZReplacementBatch *batch);

/// Makes every entry's replacement and answers each into errors[index] (room
/// for QZReplacementBatchCount values, or null): 0 once the file is replaced
/// and on disk, else what QZReplaceFileKeepingAttributes would answer (a
/// file replaced whose folder could not be synced gets that error too). The
/// batch is empty afterwards and may take more.
QZPLATFORM_EXPORT void QZCommitReplacementBatch(QZReplacementBatch *batch, int *errors);

/// Releases the batch, dropping what was not committed.
QZPLATFORM_EXPORT void QZReleaseReplacementBatch(QZReplacementBatch *batch);

#ifdef __cplusplus
}
#endif
