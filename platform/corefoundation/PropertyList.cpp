/*
 * Connects the property list codec to files and CFData. Reading turns a CFString path into a file
 * path, loads the whole content and parses it from memory; writing builds the complete XML in a
 * string before it goes into a CFData or a file. Each exported function runs its body through
 * qz::guarded, with null or false as the fallback value.
 */
#include "PropertyList.h"

#include "FileIO_p.h"
#include "Guarded_p.h"
#include "PropertyListCodec_p.h"
#include "corefoundation/CFRef.h"

#include <cerrno>
#include <limits>
#include <string>

static CFPropertyListRef QZPropertyListCreateWithDataBody(const UInt8 *bytes, CFIndex length) {
  // Checked before the cast below, where a negative length would become a huge size_t.
  if (bytes == nullptr || length <= 0) {
    return nullptr;
  }
  return qz::plist::parse(bytes, static_cast<size_t>(length));
}

static CFPropertyListRef QZPropertyListCreateWithContentsOfFileBody(CFStringRef path) {
  const auto file = qz::fileio::pathOf(path);
  if (!file) {
    return nullptr;
  }
  const auto content = qz::fileio::readFile(*file);
  if (!content) {
    return nullptr;
  }
  return qz::plist::parse(reinterpret_cast<const uint8_t *>(content->data()), content->size());
}

static CFMutableDictionaryRef QZDictionaryCreateWithContentsOfFileBody(CFStringRef path) {
  // Holds the one reference to the parsed list, so a top level of another type is released on the
  // early return; for a dictionary, release() passes that reference to the caller.
  auto plist = qz::adopt(QZPropertyListCreateWithContentsOfFile(path));
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) {
    return nullptr;
  }
  // Containers read are made mutable.
  return static_cast<CFMutableDictionaryRef>(const_cast<void *>(plist.release()));
}

static CFDataRef QZPropertyListCreateXMLDataBody(CFPropertyListRef plist) {
  std::string xml;
  // A size above the CFIndex maximum would not survive the cast to the signed length below, so it
  // counts as a failure.
  if (!qz::plist::writeXML(plist, xml) ||
      xml.size() > static_cast<size_t>(std::numeric_limits<CFIndex>::max())) {
    return nullptr;
  }
  return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(xml.data()),
                      static_cast<CFIndex>(xml.size()));
}

static Boolean QZPropertyListWriteToFileBody(CFPropertyListRef plist, CFStringRef path,
                                             Boolean atomically) {
  const auto file = qz::fileio::pathOf(path);
  std::string xml;
  // Serializing comes before any write, so a refused plist leaves the existing file untouched even
  // when not writing atomically. An unusable path reports the same EINVAL.
  if (!file || !qz::plist::writeXML(plist, xml)) {
    errno = EINVAL;
    return false;
  }
  return atomically ? qz::fileio::replaceFileAtomically(*file, xml)
                    : qz::fileio::rewriteFile(*file, xml);
}

// The exported functions: their bodies above, guarded.
CFPropertyListRef QZPropertyListCreateWithData(const UInt8 *bytes, CFIndex length) {
  return qz::guarded<CFPropertyListRef>(
      nullptr, [&] { return QZPropertyListCreateWithDataBody(bytes, length); });
}

CFPropertyListRef QZPropertyListCreateWithContentsOfFile(CFStringRef path) {
  return qz::guarded<CFPropertyListRef>(
      nullptr, [&] { return QZPropertyListCreateWithContentsOfFileBody(path); });
}

CFMutableDictionaryRef QZDictionaryCreateWithContentsOfFile(CFStringRef path) {
  return qz::guarded<CFMutableDictionaryRef>(
      nullptr, [&] { return QZDictionaryCreateWithContentsOfFileBody(path); });
}

CFDataRef QZPropertyListCreateXMLData(CFPropertyListRef plist) {
  return qz::guarded<CFDataRef>(nullptr, [&] { return QZPropertyListCreateXMLDataBody(plist); });
}

Boolean QZPropertyListWriteToFile(CFPropertyListRef plist, CFStringRef path, Boolean atomically) {
  return qz::guarded<Boolean>(
      false, [&] { return QZPropertyListWriteToFileBody(plist, path, atomically); });
}
