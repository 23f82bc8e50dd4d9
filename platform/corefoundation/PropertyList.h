/// @file PropertyList.h
/// Property lists: trees of strings, numbers, booleans, dates, data, arrays
/// and dictionaries (with string keys), read from XML or binary property-list
/// files and written as XML property lists (XML 1.0, UTF-8, the standard
/// plist DOCTYPE, version 1.0).
///
/// What is read comes back as the layer's objects: CFString, CFNumber
/// (integers as signed 64-bit, or unsigned 64-bit above INT64_MAX; reals as
/// doubles), CFBoolean, CFDate, CFData, CFArray, CFDictionary. The XML form
/// keeps dates to the whole second (a fraction is dropped on writing) and
/// carriage returns in strings as character references. Containers that
/// come back are mutable (CFMutableArrayRef, CFMutableDictionaryRef) and the
/// caller's to change. Everything returned by a Create function is owned by
/// the caller.
///
/// Refused (null) on reading: anything that is not one well-formed property
/// list; text that is not well-formed UTF-8 (or, in binary lists, UTF-16); in
/// XML, characters XML 1.0 does not allow, elements other than the format's,
/// a dictionary whose keys and values do not alternate, an integer, real,
/// date or data whose text is not one of its kind, a second top-level value;
/// a dictionary key given twice, or (binary) a key that is no string or holds
/// a NUL; a UID; nesting of arrays and dictionaries deeper than
/// QZPropertyListMaxDepth; a binary list with a cycle, or whose shared
/// objects would expand beyond QZPropertyListMaxObjects values.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFBase.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"

CF_EXTERN_C_BEGIN

typedef CFTypeRef CFPropertyListRef;  ///< a property list: a string, number, boolean, date, data, array or dictionary

/// Arrays and dictionaries nest at most this deep (a top-level dictionary
/// holding an array of dictionaries is depth 3), both ways.
enum { QZPropertyListMaxDepth = 256 };
/// Most values (containers, keys and leaves) a list read may hold.
enum { QZPropertyListMaxObjects = 1000000 };

/// The property list in bytes (XML or binary, told apart by the content).
/// Null on any failure.
CF_EXPORT CFPropertyListRef QZPropertyListCreateWithData(const UInt8 *bytes, CFIndex length);
/// The property list in the file at the POSIX path; null when path is null,
/// the file cannot be read, or its content is refused.
CF_EXPORT CFPropertyListRef QZPropertyListCreateWithContentsOfFile(CFStringRef path);
/// As above, and null unless the top level is a dictionary
/// (dictionaryWithContentsOfFile:). Mutable, owned by the caller.
CF_EXPORT CFMutableDictionaryRef QZDictionaryCreateWithContentsOfFile(CFStringRef path);

/// The XML form of plist. Null when plist is null or holds something a
/// property list cannot carry: an object of another type, a non-string
/// dictionary key, a string with characters XML 1.0 cannot carry (control
/// characters other than tab, line feed and carriage return; U+FFFE, U+FFFF;
/// unpaired surrogates), a date outside 1933..2069 (the format's 32-bit
/// seconds), nesting deeper than QZPropertyListMaxDepth.
CF_EXPORT CFDataRef QZPropertyListCreateXMLData(CFPropertyListRef plist);

/// Writes the XML form of plist to the file at the POSIX path
/// (writeToFile:atomically:). Atomically: into a new temporary file beside
/// it (created exclusively), flushed to disk, renamed over the old file, then
/// the folder flushed; readers see the old file or the new one, whole. The
/// new file keeps the permission bits (without setuid, setgid and sticky),
/// owner and group of the regular file it replaces (a file of another owner
/// only when the writer may give files away, as root may); anything else at
/// the path (a link to a device or FIFO, nothing) gives a new file of the
/// writer's own, 0600. Not atomically: the file is rewritten in place
/// (created 0600 when missing). Answers whether the file now holds plist.
/// On failure (plist refused, folder missing or read-only, disk full, ...) an
/// atomic write leaves the old file as it was and no temporary file behind,
/// with errno telling why (EINVAL for a plist that cannot be carried).
CF_EXPORT Boolean QZPropertyListWriteToFile(CFPropertyListRef plist, CFStringRef path,
                                            Boolean atomically);

CF_EXTERN_C_END
