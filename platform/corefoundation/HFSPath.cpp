// HFS paths name an item by its volume, then each folder and the item,
// separated by ':'. A volume is a mount of this process's mount table:
//
//   - the root mount is "Linux";
//   - every other mount is named after the last component of its mount
//     point ("/media/usb" is "usb");
//   - where that name is shared by several mounts (or is "Linux"), each of
//     them is named by its whole mount point instead ("/mnt/a/data").
//
// Names depend only on the mount table, so they are stable while it is, and
// they are unique; a ':' inside a name shows as '/'. A mount that still
// could not be told apart from another (mount points that differ only in
// ':' against '/') has no name, and nothing on it can be named.
#include "corefoundation/HFSPath_p.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qz::hfs {

namespace {

constexpr char kRootVolumeName[] = "Linux";

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string &field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string colonsToSlashes(std::string text) {
  std::replace(text.begin(), text.end(), ':', '/');
  return text;
}

std::string slashesToColons(std::string text) {
  std::replace(text.begin(), text.end(), '/', ':');
  return text;
}

std::vector<std::string> mountPoints() {
  std::vector<std::string> points{"/"};
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string device;
    std::string root;
    std::string point;
    if (!(fields >> id >> parent >> device >> root >> point)) {
      continue;
    }
    point = unescapeMountField(point);
    if (point.empty() || point.front() != '/') {
      continue;
    }
    if (std::find(points.begin(), points.end(), point) == points.end()) {
      points.push_back(point);
    }
  }
  return points;
}

struct Volume {
  std::string name;
  std::string mountPoint;
};

std::vector<Volume> volumes() {
  const std::vector<std::string> points = mountPoints();
  std::map<std::string, int> shortNameCount;
  std::vector<std::string> shortNames;
  for (const std::string &point : points) {
    std::string name = point == "/" ? std::string(kRootVolumeName)
                                    : colonsToSlashes(point.substr(point.rfind('/') + 1));
    ++shortNameCount[name];
    shortNames.push_back(std::move(name));
  }
  std::vector<Volume> candidates;
  std::map<std::string, int> finalCount;
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::string name = shortNames[i];
    if (points[i] != "/" && shortNameCount[name] > 1) {
      name = colonsToSlashes(points[i]);
    }
    ++finalCount[name];
    candidates.push_back(Volume{std::move(name), points[i]});
  }
  std::vector<Volume> named;
  for (Volume &volume : candidates) {
    if (finalCount[volume.name] == 1 && !volume.name.empty()) {
      named.push_back(std::move(volume));
    }
  }
  return named;
}

// The volume table of the calling thread, read again only when the mount
// table may have changed: the kernel flags an open mountinfo file in poll()
// after every change of its mount namespace. A forked child, or a thread
// that has moved to another mount namespace, reads its own.
class VolumeCache {
public:
  VolumeCache() = default;
  VolumeCache(const VolumeCache &) = delete;
  VolumeCache &operator=(const VolumeCache &) = delete;
  ~VolumeCache() { closeWatch(); }

  const std::vector<Volume> &get() {
    struct stat ns {};
    const ino_t namespaceID = stat("/proc/self/ns/mnt", &ns) == 0 ? ns.st_ino : 0;
    bool stale = watch_ < 0 || pid_ != getpid() || namespace_ != namespaceID || namespaceID == 0;
    if (!stale) {
      pollfd changed{watch_, POLLPRI, 0};
      stale = poll(&changed, 1, 0) != 0;
    }
    if (stale) {
      closeWatch();
      // Watch first, then read: a change in between is read now and
      // flagged again, never missed.
      watch_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      pid_ = getpid();
      namespace_ = namespaceID;
      volumes_ = volumes();
    }
    return volumes_;
  }

private:
  void closeWatch() {
    // After fork the descriptor is shared with the parent's open file: the
    // child leaves it alone, so that it never takes the parent's change flag.
    if (watch_ >= 0 && pid_ == getpid()) {
      close(watch_);
    }
    watch_ = -1;
  }

  int watch_ = -1;
  pid_t pid_ = 0;
  ino_t namespace_ = 0;
  std::vector<Volume> volumes_;
};

const std::vector<Volume> &currentVolumes() {
  thread_local VolumeCache cache;
  return cache.get();
}

bool isPlainComponent(const std::string &component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('\0') == std::string::npos;
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> posixToHFS(const std::string &posixPath) {
  if (posixPath.empty() || posixPath.front() != '/') {
    return std::nullopt;
  }
  std::string path = posixPath;
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();  // a folder's path may come with its final slash
  }
  const Volume *best = nullptr;
  const std::vector<Volume> &table = currentVolumes();
  for (const Volume &volume : table) {
    const std::string &point = volume.mountPoint;
    const bool contains =
        point == "/" || path == point || path.compare(0, point.size() + 1, point + "/") == 0;
    if (contains && (best == nullptr || point.size() > best->mountPoint.size())) {
      best = &volume;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  std::string hfs = best->name;
  if (path == best->mountPoint) {
    return hfs;  // the volume itself
  }
  const std::size_t skip = best->mountPoint == "/" ? 1 : best->mountPoint.size() + 1;
  for (const std::string &component : split(path.substr(skip), '/')) {
    if (!isPlainComponent(component)) {
      return std::nullopt;
    }
    hfs += ':';
    hfs += colonsToSlashes(component);
  }
  return hfs;
}

std::optional<std::string> hfsToPOSIX(const std::string &hfsPath) {
  std::string path = hfsPath;
  if (!path.empty() && path.back() == ':') {
    path.pop_back();  // a folder's path may come with its final ':'
  }
  std::vector<std::string> parts = split(path, ':');
  const std::vector<Volume> &table = currentVolumes();
  auto volume = std::find_if(table.begin(), table.end(),
                             [&](const Volume &v) { return v.name == parts.front(); });
  if (parts.front().empty() || volume == table.end()) {
    return std::nullopt;
  }
  std::string posix = volume->mountPoint;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string component = slashesToColons(parts[i]);
    if (!isPlainComponent(component)) {
      return std::nullopt;
    }
    if (posix.back() != '/') {
      posix += '/';
    }
    posix += component;
  }
  return posix;
}

}  // namespace qz::hfs
