/// @file CFData.h
#pragma once

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZData *CFDataRef;

CF_EXPORT CFTypeID CFDataGetTypeID(void);
/// A copy of length bytes (bytes may be null when length is 0).
CF_EXPORT CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex length);
CF_EXPORT CFIndex CFDataGetLength(CFDataRef data);
CF_EXPORT const UInt8 *CFDataGetBytePtr(CFDataRef data);

CF_EXTERN_C_END
