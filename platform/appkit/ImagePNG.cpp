// Images written as PNG files through libpng's simplified interface (the
// only file that includes <png.h>); it reports failures in the image
// record, never on stderr.
#include "Image.h"
#include "PathText_p.h"
#include "corefoundation/FileIO_p.h"

#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Encodes in two passes, the first only to learn the size. The png_image is freed on both ways
// out.
bool encodePNG(QZImageRef img, std::vector<unsigned char> &out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(QZImageGetWidth(img));
  image.height = static_cast<png_uint_32>(QZImageGetHeight(img));
  image.format = PNG_FORMAT_RGBA;  // 8-bit sRGB, straight alpha
  const void *pixels = QZImageGetRGBAPixels(img);
  // libpng counts the stride in components, which are single bytes in this format: a row of 100
  // pixels gives 400. A positive stride means the top row comes first.
  const png_int_32 stride = static_cast<png_int_32>(image.width * 4);
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels, stride, nullptr) == 0) {
    png_image_free(&image);
    return false;
  }
  out.resize(size);
  // size goes in as the room available and comes back as the bytes written, hence the second
  // resize.
  const int ok = png_image_write_to_memory(&image, out.data(), &size, 0, pixels, stride, nullptr);
  png_image_free(&image);
  out.resize(size);
  return ok != 0;
}

// A new file beside path, made exclusively with mode 0666 so the umask
// applies as it does to any new file; -1 when none can be made.
int createTemporary(const std::string &path, std::string &tempPath) {
  // "/a/b.png" gives "/a/.b.png." plus 12 hex digits; a path without a slash leaves the folder
  // empty, so the file is made in the current directory.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return -1;
    }
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
             random[3], random[4], random[5]);
    tempPath = folder + "." + name + "." + suffix;
    const int fd =
        open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Only a name already taken is worth another try; other errors would just repeat.
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

bool writeFileReplacing(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::string tempPath;
  const int fd = createTemporary(path, tempPath);
  if (fd < 0) {
    return false;
  }
  bool ok = qz::fileio::writeAll(
      fd, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
  struct stat old {};
  if (ok && stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // fchmod ignores the umask, so the old bits carry over exactly: 0100640 & 07777 is 0640.
    ok = fchmod(fd, old.st_mode & 07777) == 0;
  }
  // The data must be on disk before the rename, or a crash could leave the path naming an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands first so that it runs even after an earlier failure.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tempPath.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(tempPath.c_str());
  }
  return ok;
}

}  // namespace

Boolean QZImageWritePNGToFile(QZImageRef img, CFStringRef path) {
  if (img == nullptr) {
    return false;
  }
  try {
    std::string utf8;
    if (!qz::appkit::posixPath(path, utf8)) {
      return false;
    }
    std::vector<unsigned char> bytes;
    // The encoding is complete in memory before the folder is touched.
    return encodePNG(img, bytes) && writeFileReplacing(utf8, bytes);
  } catch (...) {
    return false;
  }
}
