/// @file CFData.h
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZData *CFDataRef;  ///< immutable bytes

/// The type identifier of data objects (CFGetTypeID()).
CF_EXPORT CFTypeID CFDataGetTypeID(void);
/// A copy of length bytes (bytes may be null when length is 0).
CF_EXPORT CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex length);
/// The number of bytes.
CF_EXPORT CFIndex CFDataGetLength(CFDataRef data);
/// The bytes, borrowed: valid while the object lives.
CF_EXPORT const UInt8 *CFDataGetBytePtr(CFDataRef data);

CF_EXTERN_C_END
