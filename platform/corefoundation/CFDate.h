/// @file CFDate.h
#pragma once

#include "CFBase.h"

CF_EXTERN_C_BEGIN

/// Seconds since 2001-01-01 00:00:00 UTC.
typedef double CFAbsoluteTime;
typedef const struct __QZDate *CFDateRef;

CF_EXPORT CFTypeID CFDateGetTypeID(void);
CF_EXPORT CFDateRef CFDateCreate(CFAllocatorRef alloc, CFAbsoluteTime at);
CF_EXPORT CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);

CF_EXTERN_C_END
