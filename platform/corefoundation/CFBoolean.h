/// @file CFBoolean.h
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZBoolean *CFBooleanRef;  ///< a boolean object: kCFBooleanTrue or kCFBooleanFalse
/// The two boolean objects; constants, never freed.
CF_EXPORT extern const CFBooleanRef kCFBooleanTrue;
/// The false object.
CF_EXPORT extern const CFBooleanRef kCFBooleanFalse;

/// The type identifier of booleans (CFGetTypeID()).
CF_EXPORT CFTypeID CFBooleanGetTypeID(void);
/// true for kCFBooleanTrue.
CF_EXPORT Boolean CFBooleanGetValue(CFBooleanRef boolean);

CF_EXTERN_C_END
