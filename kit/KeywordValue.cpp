// The read-only view of a file's keyword value: a size query and a read,
// nothing written.
#include "kit/KeywordValue.h"

#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"
#include "foundation/ExtendedAttributes.h"

#include <errno.h>
#include <stdlib.h>

namespace {

constexpr char kKeywordAttribute[] = "QZKeywords";
// A value that keeps changing size between the size query and the read is
// asked for again this many times before it counts as unreadable.
constexpr int kReadAttempts = 4;

struct Outcome {
  QZKeywordValueState state = kQZKeywordValueNone;
  char *bytes = nullptr;
  size_t length = 0;
  int error = 0;
};

Outcome unreadable(int error) {
  Outcome outcome;
  outcome.state = kQZKeywordValueUnreadable;
  outcome.error = error;
  return outcome;
}

bool isUTF8(const char *bytes, size_t length) {
  const auto text = qz::adopt(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(bytes),
                              static_cast<CFIndex>(length), kCFStringEncodingUTF8, false));
  return static_cast<bool>(text);
}

Outcome readValue(const char *path) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ssize_t size = QZGetXattr(path, kKeywordAttribute, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) {
        return {};
      }
      return unreadable(errno);
    }
    if (size == 0) {
      return {};
    }
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (buffer == nullptr) {
      return unreadable(ENOMEM);
    }
    const ssize_t read = QZGetXattr(path, kKeywordAttribute, buffer, static_cast<size_t>(size));
    if (read < 0) {
      const int error = errno;
      free(buffer);
      if (error == ERANGE) {
        continue;  // it grew since the size query: ask again
      }
      if (error == ENODATA) {
        return {};  // removed since the size query
      }
      return unreadable(error);
    }
    if (read == 0) {
      free(buffer);
      return {};
    }
    buffer[read] = '\0';
    Outcome outcome;
    outcome.bytes = buffer;
    outcome.length = static_cast<size_t>(read);
    outcome.state = isUTF8(buffer, outcome.length) ? kQZKeywordValueText : kQZKeywordValueNotUTF8;
    return outcome;
  }
  return unreadable(ERANGE);
}

}  // namespace

extern "C" {

QZKeywordValueState QZCopyKeywordValue(const char *path, char **value, size_t *length,
                                       int *errorNumber) {
  const Outcome outcome = path == nullptr ? unreadable(EINVAL) : readValue(path);
  if (value != nullptr) {
    *value = outcome.bytes;
  } else {
    free(outcome.bytes);
  }
  if (length != nullptr) {
    *length = outcome.length;
  }
  if (errorNumber != nullptr) {
    *errorNumber = outcome.error;
  }
  return outcome.state;
}

}  // extern "C"
