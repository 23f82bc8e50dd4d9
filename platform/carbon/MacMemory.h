/// @file MacMemory.h
/// The Memory Manager: plain heap blocks that know their own size.
///
/// A block from NewPtr carries its size in a small header in front of it, so
/// GetPtrSize answers without any table. MemError reports the result of the
/// calling thread's last Memory Manager call (0, or memFullErr when a block
/// could not be had).
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "carbon/Files.h"
#include "corefoundation/CFBase.h"

CF_EXTERN_C_BEGIN

typedef char *Ptr;  ///< a block from NewPtr()
typedef long Size;  ///< a size in bytes

/// A new block of byteCount bytes (contents undefined; NewPtrClear zeroes
/// them), or null with MemError() memFullErr when memory is exhausted or the
/// size is negative or too large. A size of 0 gives a valid empty block.
CF_EXPORT Ptr NewPtr(Size byteCount);
/// As NewPtr(), the block zeroed.
CF_EXPORT Ptr NewPtrClear(Size byteCount);
/// The size the block was made with; 0 (and MemError() paramErr) for null.
CF_EXPORT Size GetPtrSize(Ptr p);
/// Releases a block from NewPtr; null is ignored.
CF_EXPORT void DisposePtr(Ptr p);
/// The result of the calling thread's last NewPtr, NewPtrClear, GetPtrSize
/// or DisposePtr.
CF_EXPORT OSErr MemError(void);

CF_EXTERN_C_END
