/// @file Paths.h
/// The home folder, path joining, and the fixed system paths of the system
/// (the kit bundle), looked up under a root folder so that an uninstalled
/// build and the tests find their own copies.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFBase.h"
#include "corefoundation/CFString.h"

CF_EXTERN_C_BEGIN

/// The user's home folder (NSHomeDirectory): HOME when it is set and not
/// empty, else the password database's entry for the real user id. Null when
/// neither gives one. Owned by the caller.
CF_EXPORT CFStringRef QZCopyHomeDirectory(void);

/// base and component joined with exactly one '/' between them
/// (stringByAppendingPathComponent:): "a/" + "b" and "a" + "/b" both give
/// "a/b"; an empty base gives the component, an empty component the base
/// without trailing '/' (but "/" stays "/"). Null when base or component is
/// null. Owned by the caller.
CF_EXPORT CFStringRef QZStringCreateByAppendingPathComponent(CFStringRef base,
                                                             CFStringRef component);

/// Names the root folder under which fixed system paths are looked up; the
/// host calls it at start-up. Null forgets it.
CF_EXPORT void QZSetSystemRoot(CFStringRef root);
/// The root in force: the one set by QZSetSystemRoot, else the environment
/// variable QZKEYWORDS_ROOT (read with secure_getenv, so a privileged host
/// ignores it) when it is not empty, else "/". Owned by the caller.
CF_EXPORT CFStringRef QZCopySystemRoot(void);
/// The absolute fixedPath ("/Library/...") under the root in force: fixedPath
/// itself for the root "/". Null when fixedPath is null. Owned by the caller.
CF_EXPORT CFStringRef QZCopyFixedSystemPath(CFStringRef fixedPath);
/// The kit bundle's path under the root in force:
/// \<root\>/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle.
/// Owned by the caller.
CF_EXPORT CFStringRef QZCopyKitBundlePath(void);

CF_EXTERN_C_END
