/// @file CFBundle.h
/// Bundles: a folder with Contents/Info.plist, an executable in
/// Contents/MacOS/ (a shared library, named by the Info.plist key
/// "CFBundleExecutable") and resources in Contents/Resources/, localized ones
/// in \<lang\>.lproj folders there.
///
/// A folder without a Contents folder is a flat bundle: its Info.plist (if
/// any), its resources and its .lproj folders lie in the folder itself, and
/// it has no executable. The host's main bundle is usually of that kind.
///
/// A CFBundleRef is an object of the layer (CFRetain/CFRelease). One bundle
/// object may be used from several threads.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFArray.h"
#include "CFBase.h"
#include "CFString.h"
#include "CFURL.h"

CF_EXTERN_C_BEGIN

typedef struct __QZBundle *CFBundleRef;  ///< a bundle (see above)

/// The type identifier of bundles (CFGetTypeID()).
CF_EXPORT CFTypeID CFBundleGetTypeID(void);

/// A bundle object for the folder at bundleURL; Contents/Info.plist is read
/// now (a missing or damaged Info.plist gives an empty info dictionary).
/// Null when url is null or no folder is there (a symbolic link to a folder
/// counts as the folder). Every call makes a new object. Owned by the caller.
CF_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef alloc, CFURLRef bundleURL);

/// The host's main bundle: the folder last named by QZBundleSetMainBundlePath,
/// else the folder holding the running executable. Borrowed: it lives as long
/// as the process (also after another folder is named). Null only when that
/// folder cannot be made a bundle.
CF_EXPORT CFBundleRef CFBundleGetMainBundle(void);
/// Names the main bundle's folder; the host calls it at start-up. Null goes
/// back to the default. Later calls of CFBundleGetMainBundle see the new one.
CF_EXPORT void QZBundleSetMainBundlePath(CFStringRef folder);

/// The bundle's folder, in directory form. Owned by the caller.
CF_EXPORT CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);

/// Borrowed value of the Info.plist dictionary for key, or null.
CF_EXPORT CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
/// Borrowed "CFBundleDevelopmentRegion" of the Info.plist when it is a
/// string, else null.
CF_EXPORT CFStringRef CFBundleGetDevelopmentRegion(CFBundleRef bundle);

// --- The executable ---------------------------------------------------------

/// Whether the bundle's executable is loaded in the process, by this object
/// or by anything else (dlopen with RTLD_NOLOAD, which matches the same file
/// under any path). False when the bundle names no executable or the file is
/// not there.
CF_EXPORT Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
/// Loads Contents/MacOS/\<CFBundleExecutable\> (dlopen, symbols bound now and
/// kept local). True when it is loaded by this object afterwards: a second
/// call does not load it again. False when the Info.plist names no
/// executable, the name holds '/' or is "." or "..", or dlopen refuses it.
CF_EXPORT Boolean CFBundleLoadExecutable(CFBundleRef bundle);
/// The exported symbol of that exact name in the executable this object
/// loaded. Null when this object has not loaded it (nothing is loaded on the
/// way), the name is null or not valid text, or the executable does not
/// export it.
CF_EXPORT void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);
/// Gives up this object's load (dlclose); function pointers taken from it
/// must no longer be used. Nothing happens when this object has not loaded
/// it. Releasing the last reference to a bundle object unloads likewise.
CF_EXPORT void CFBundleUnloadExecutable(CFBundleRef bundle);

// --- Resources --------------------------------------------------------------

/// The file \<resourceName\>.\<resourceType\> (just \<resourceName\> when the type is
/// null or empty), looked up first in the resources folder, then in the
/// \<lang\>.lproj folders of the bundle's preferred localizations in order,
/// then in the development region's .lproj folder. subDirName (may be null)
/// names a folder under each of those places. Null when nothing is there, and
/// whenever a name would leave the bundle: a resource name or type holding '/'
/// or NUL, a name ".", "..", or empty, a subDirName with a "." or ".."
/// component. Owned by the caller.
CF_EXPORT CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                           CFStringRef resourceType, CFStringRef subDirName);

/// The translation of key from the strings table \<tableName\>.strings
/// ("Localizable" when tableName is null or empty), searched in the .lproj
/// folders of the bundle's preferred localizations in order, then in the
/// resources folder itself. A table may be a property list (XML or binary,
/// a dictionary of strings) or the classic text form
///   /* comment */ "key" = "value"; // comment
/// in UTF-8 or in UTF-16 with a byte-order mark; a damaged table gives no
/// translations. Without a translation: value when it is given and not
/// empty, else key. Null only when key is null. Tables are read once per
/// bundle object. Owned by the caller.
CF_EXPORT CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key,
                                                  CFStringRef value, CFStringRef tableName);

/// The names of the bundle's .lproj folders (without ".lproj"), sorted; an
/// empty array when it has none. Owned by the caller.
CF_EXPORT CFArrayRef CFBundleCopyBundleLocalizations(CFBundleRef bundle);
/// The localizations of locArray (strings) that the user's languages
/// (QZCopyUserLanguages) ask for, in the order of those languages; each
/// language matches a localization of the same name (letter case, '-' and
/// '_' aside) or its old English name ("de" matches "German"). Empty when
/// none matches or locArray is null. Owned by the caller.
CF_EXPORT CFArrayRef CFBundleCopyPreferredLocalizationsFromArray(CFArrayRef locArray);
/// The bundle's preferred localizations: its localizations in the order of
/// the user's languages; when none matches, its development region alone (if
/// it names one); a bundle without localizations has none (empty array).
/// Owned by the caller.
CF_EXPORT CFArrayRef QZBundleCopyPreferredLocalizations(CFBundleRef bundle);

CF_EXTERN_C_END
