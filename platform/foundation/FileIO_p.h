// Whole-file reading and replacing, shared by property lists and strings
// tables, and whole writes to a descriptor. Internal to the layer.
#pragma once

#include "corefoundation/CFString.h"

#include <optional>
#include <string>
#include <string_view>

namespace qz::fileio {

// Writes all of data to fd, going on after short writes and interruptions;
// false on any other error.
bool writeAll(int fd, std::string_view data);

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
