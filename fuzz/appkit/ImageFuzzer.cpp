// Any bytes as a TIFF file: QZImageCreateWithContentsOfFile gives an image
// or nothing, never a crash, a hang or an allocation beyond its size limit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "appkit/Image.h"
#include "corefoundation/CFRef.h"

namespace {

// The input lives in an in-memory file, reached through its /proc path: no
// files are left behind.
int scratchFile() {
  static const int fd = memfd_create("qzimagefuzz.tif", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fd = scratchFile();
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto image = qz::adopt(QZImageCreateWithContentsOfFile(qz::makeString(path).get()));
  if (image) {
    const CFIndex width = QZImageGetWidth(image.get());
    const CFIndex height = QZImageGetHeight(image.get());
    if (width < 1 || height < 1 || width > 8192 || height > 8192 || width * height > 16777216) {
      abort();
    }
    // Every pixel byte must be readable.
    const UInt8 *pixels = QZImageGetRGBAPixels(image.get());
    unsigned sum = 0;
    for (CFIndex i = 0; i < width * height * 4; ++i) {
      sum += pixels[i];
    }
    if (sum == 0xFFFFFFFFU) {
      abort();  // keeps the loop from being optimised away
    }
  }
  return 0;
}
