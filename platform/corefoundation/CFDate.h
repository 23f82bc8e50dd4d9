/// @file CFDate.h
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"

CF_EXTERN_C_BEGIN

/// Seconds since 2001-01-01 00:00:00 UTC.
typedef double CFAbsoluteTime;
typedef const struct __QZDate *CFDateRef;  ///< a moment in time

/// The type identifier of dates (CFGetTypeID()).
CF_EXPORT CFTypeID CFDateGetTypeID(void);
/// A date at the given absolute time.
CF_EXPORT CFDateRef CFDateCreate(CFAllocatorRef alloc, CFAbsoluteTime at);
/// The date's absolute time.
CF_EXPORT CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);

CF_EXTERN_C_END
