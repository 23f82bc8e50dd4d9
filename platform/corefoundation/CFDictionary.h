/// @file CFDictionary.h
/// Key-value collections. Keys and values are objects, retained; keys compare
/// with CFEqual and CFHash. Keys keep the order of their first insertion, so a
/// dictionary written out reads back in the same order. The callbacks
/// arguments may be the kCFType… callbacks or null.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZDictionary *CFDictionaryRef;  ///< an immutable dictionary
typedef struct __QZDictionary *CFMutableDictionaryRef;  ///< a mutable dictionary

/// Callbacks of the keys: kCFTypeDictionaryKeyCallBacks or kCFCopyStringDictionaryKeyCallBacks.
typedef struct {
  CFIndex version;  ///< 0
} CFDictionaryKeyCallBacks;
/// Callbacks of the values: only kCFTypeDictionaryValueCallBacks exist.
typedef struct {
  CFIndex version;  ///< 0
} CFDictionaryValueCallBacks;
/// Keys are objects, retained, compared with CFEqual().
CF_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
/// Keys are strings, copied, compared with CFEqual().
CF_EXPORT extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
/// Values are objects, retained.
CF_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

/// The type identifier of dictionaries (CFGetTypeID()).
CF_EXPORT CFTypeID CFDictionaryGetTypeID(void);
/// A dictionary of numValues keys and values (a later duplicate key replaces an earlier one).
CF_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void **keys,
                                             const void **values, CFIndex numValues,
                                             const CFDictionaryKeyCallBacks *keyCallBacks,
                                             const CFDictionaryValueCallBacks *valueCallBacks);
/// An immutable copy of dict (keys and values retained, not copied).
CF_EXPORT CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict);
/// An empty mutable dictionary; capacity 0 means no limit.
CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef alloc, CFIndex capacity, const CFDictionaryKeyCallBacks *keyCallBacks,
    const CFDictionaryValueCallBacks *valueCallBacks);
/// A mutable copy of dict; capacity 0 means no limit.
CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc,
                                                               CFIndex capacity,
                                                               CFDictionaryRef dict);

/// The number of keys.
CF_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
/// Borrowed value for key, or null.
CF_EXPORT const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
/// Whether key is there; its value (borrowed) goes to *value when value is not null.
CF_EXPORT Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key,
                                                const void **value);
/// Whether key is there.
CF_EXPORT Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void *key);
/// Keys and values in insertion order; either array may be null.
CF_EXPORT void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys,
                                            const void **values);
/// Sets or replaces (a replaced key keeps its position).
CF_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key,
                                    const void *value);
/// Adds only when the key is not there.
CF_EXPORT void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key,
                                    const void *value);
/// Removes key and its value; nothing when it is not there.
CF_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key);
/// Removes every key.
CF_EXPORT void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict);

CF_EXTERN_C_END
