/// @file CFBoolean.h
#pragma once

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZBoolean *CFBooleanRef;
/// The two boolean objects; constants, never freed.
CF_EXPORT extern const CFBooleanRef kCFBooleanTrue;
CF_EXPORT extern const CFBooleanRef kCFBooleanFalse;

CF_EXPORT CFTypeID CFBooleanGetTypeID(void);
CF_EXPORT Boolean CFBooleanGetValue(CFBooleanRef boolean);

CF_EXTERN_C_END
