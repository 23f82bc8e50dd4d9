// Whole-file reading and replacing, shared by property lists and strings
// tables, and whole writes to a descriptor. Internal to the layer.
#pragma once

#include "corefoundation/CFString.h"

#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace qz::fileio {

// A file descriptor owned: closed at destruction or on reset.
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports whether the kernel took the data without error
  // (a deferred write error shows here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }
  // Gives up ownership: the descriptor is the caller's to close.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);  // a close error of a descriptor given up on changes nothing
    }
    fd_ = fd;
  }

private:
  int fd_;
};

// Writes all of data to fd, going on after short writes and interruptions;
// false on any other error.
bool writeAll(int fd, std::string_view data);

// Reads fd to its end into content (replacing it, room made for reserve
// bytes first), going on after interruptions. 0, EFBIG once more than
// maxBytes came, or the read's errno.
int readAll(int fd, size_t reserve, size_t maxBytes, std::string &content);

// path split at its last '/': "." for a path without one, "/" for a file
// at the root; base is what follows (possibly empty).
void splitPath(const std::string &path, std::string &dir, std::string &base);

// Temporary files are named ".<base>.qztmp.<pid>.<random>" beside the file
// <base> they replace: the part up to the pid, and eight random letters and
// digits for the end.
std::string temporaryPrefix(const std::string &base);
std::string randomSuffix();

// Something root has just made (fd, or the folder at path) inside a folder
// of another user's (sudo keeping HOME) is given to that folder's owner and
// group, who must be able to read and change it afterwards. Does nothing
// for any other user, or where the folder is root's own.
void giveToFolderOwner(int fd, const std::string &folder);
void giveFolderToParentOwner(const std::string &path);

// The text as UTF-8; nullopt for null, unpaired surrogates, or a U+0000
// (which C strings, paths and names cannot hold).
std::optional<std::string> textWithoutNul(CFStringRef text);

// The POSIX path as UTF-8; nullopt for null, empty, ill-formed or
// NUL-holding text.
std::optional<std::string> pathOf(CFStringRef path);

// The content of the regular file at path (followed through links); nullopt
// when it is missing, not a regular file, unreadable or larger than
// maxBytes. Never blocks on a FIFO.
std::optional<std::string> readFile(const std::string &path, size_t maxBytes = 256u << 20);

// Replaces the file at path with data in one step (see
// QZPropertyListWriteToFile); false, with the old file whole and no
// temporary left, on any failure. When path leads to a regular file, the new
// file takes its owner and group (where this process may give them) and its
// permission bits without set-user-ID, set-group-ID and sticky; otherwise
// the new file is 0600 (and, made by root in another user's folder, that
// user's).
bool replaceFileAtomically(const std::string &path, std::string_view data);
// Rewrites the file at path in place (created 0600 when missing).
bool rewriteFile(const std::string &path, std::string_view data);

}  // namespace qz::fileio
