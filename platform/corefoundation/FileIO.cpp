#include "FileIO_p.h"
#include "corefoundation/CFRef.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::fileio {

namespace {

// A writer killed between naming its temporary file and the rename leaves
// one behind; the next writer removes those whose process is gone.
void removeStaleTemporaries(const std::string &dir, const std::string &base) {
  DIR *folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    return;
  }
  const std::string prefix = temporaryPrefix(base);
  while (const dirent *entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    if (name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    const std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || end == rest.data() || *end != '.' || pid <= 0) {
      continue;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

}  // namespace

void splitPath(const std::string &path, std::string &dir, std::string &base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

std::string temporaryPrefix(const std::string &base) {
  return "." + base + ".qztmp.";
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(8, 'a');
  for (char &c : suffix) {
    c = kAlphabet[generator() % (sizeof(kAlphabet) - 1)];
  }
  return suffix;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

int readAll(int fd, size_t reserve, size_t maxBytes, std::string &content) {
  content.clear();
  content.reserve(reserve);
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    content.append(buffer, static_cast<size_t>(got));
    if (content.size() > maxBytes) {
      return EFBIG;
    }
  }
}

std::optional<std::string> textWithoutNul(CFStringRef text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  const CFIndex length = CFStringGetLength(text);
  const UniChar *units = CFStringGetCharactersPtr(text);
  for (CFIndex i = 0; i < length; ++i) {
    if (units[i] == 0) {
      return std::nullopt;
    }
  }
  bool ok = false;
  std::string utf8 = toUTF8(text, &ok);
  if (!ok) {
    return std::nullopt;
  }
  return utf8;
}

std::optional<std::string> pathOf(CFStringRef path) {
  auto text = textWithoutNul(path);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> readFile(const std::string &path, size_t maxBytes) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > maxBytes) {
    return std::nullopt;
  }
  std::string content;
  if (readAll(fd.get(), static_cast<size_t>(info.st_size), maxBytes, content) != 0) {
    return std::nullopt;
  }
  return content;
}

void giveToFolderOwner(int fd, const std::string &folder) {
  if (::geteuid() != 0) {
    return;
  }
  struct stat owner {};
  struct stat made {};
  if (::stat(folder.c_str(), &owner) == 0 && owner.st_uid != 0 && ::fstat(fd, &made) == 0 &&
      (made.st_uid != owner.st_uid || made.st_gid != owner.st_gid)) {
    (void)::fchown(fd, owner.st_uid, owner.st_gid);
  }
}

void giveFolderToParentOwner(const std::string &path) {
  if (::geteuid() != 0) {
    return;
  }
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const size_t slash = path.find_last_of('/');
  if (fd.get() >= 0 && slash != std::string::npos) {
    giveToFolderOwner(fd.get(), slash == 0 ? std::string("/") : path.substr(0, slash));
  }
}

bool replaceFileAtomically(const std::string &path, std::string_view data) {
  std::string dir;
  std::string base;
  splitPath(path, dir, base);
  if (base.empty() || base == "." || base == "..") {
    return false;
  }
  // The replacing file keeps the permission bits (never setuid, setgid or
  // sticky) and the owner and group of a regular file it replaces (the
  // owner, so that root editing a user's file leaves it the user's). What
  // a link to a device, a FIFO or nothing leads to gives a file of the
  // writer's own, 0600.
  mode_t mode = S_IRUSR | S_IWUSR;
  bool keepOwner = false;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (S_ISREG(old.st_mode)) {
      mode = old.st_mode & 0777;
      keepOwner = old.st_uid != ::geteuid() || old.st_gid != ::getegid();
    }
  }
  removeStaleTemporaries(dir, base);

  const std::string namePrefix =
      dir + "/" + temporaryPrefix(base) + std::to_string(::getpid()) + ".";
  auto fill = [&](int fd) {
    // Owner first: a change of owner may clear permission bits. Only root
    // may give a file away; for anyone else the file stays their own.
    if (keepOwner && ::fchown(fd, old.st_uid, old.st_gid) != 0 && ::geteuid() == 0) {
      return false;
    }
    if (!keepOwner && !S_ISREG(old.st_mode)) {
      giveToFolderOwner(fd, dir);
    }
    return ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  };
  std::string temporary;
  // An unnamed file first, named only once it is whole: a writer killed
  // while writing leaves nothing behind.
  Descriptor fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.get() >= 0) {
    if (!fill(fd.get())) {
      return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < 8 && temporary.empty(); ++attempt) {
      std::string name = namePrefix + randomSuffix();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary = std::move(name);
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  auto fail = [&]() {
    const int saved = errno;
    fd.reset();
    if (!temporary.empty()) {
      ::unlink(temporary.c_str());
    }
    errno = saved;
    return false;
  };
  if (temporary.empty()) {
    // No unnamed files here (or no /proc to name one): a named one.
    std::string name = namePrefix + "XXXXXX";
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
      return false;
    }
    temporary = std::move(name);
    if (!fill(fd.get())) {
      return fail();
    }
  }
  if (!fd.close()) {
    return fail();
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail();
  }
  // The rename itself reaches the disk with the folder.
  Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) {
    ::fsync(folder.get());
  }
  return true;
}

bool rewriteFile(const std::string &path, std::string_view data) {
  Descriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR));
  if (fd.get() < 0 || !writeAll(fd.get(), data) || ::fsync(fd.get()) != 0) {
    return false;
  }
  return fd.close();
}

}  // namespace qz::fileio
