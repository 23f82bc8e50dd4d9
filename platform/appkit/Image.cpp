// Images read from TIFF files through libtiff (the only file that includes
// <tiffio.h>).
#include "Image.h"

#include "PathText_p.h"
#include "corefoundation/CFObject_p.h"

#include <bit>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kMaxPixels = 16777216;

CFTypeID imageTypeID() {
  static const CFTypeID id = qz::cf::registerTypeID();
  return id;
}

class Image final : public qz::cf::Object {
public:
  // One word a pixel, its bytes in memory R, G, B, A.
  Image(uint32_t width, uint32_t height, std::vector<uint32_t> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  CFTypeID typeID() const override { return imageTypeID(); }
  void appendDescription(qz::cf::UString &out) const override {
    char text[64];
    snprintf(text, sizeof text, "<image %ux%u>", width_, height_);
    qz::cf::appendASCII(out, text);
  }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const UInt8 *pixels() const { return reinterpret_cast<const UInt8 *>(pixels_.data()); }

private:
  uint32_t width_;
  uint32_t height_;
  std::vector<uint32_t> pixels_;
};

const Image *image(QZImageRef ref) {
  return static_cast<const Image *>(qz::cf::object(ref));
}

QZImageRef ref(const Image *made) {
  const qz::cf::Object *object = made;
  return static_cast<QZImageRef>(static_cast<const void *>(object));
}

// libtiff's messages for this handle are dropped: answering 1 tells it the
// message was handled, so its process-wide handlers (stderr) never see it.
int dropMessage(TIFF *, void *, const char *, const char *, va_list) {
  return 1;
}

struct TIFFCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
struct OptionsFreer {
  void operator()(TIFFOpenOptions *options) const { TIFFOpenOptionsFree(options); }
};

// Opens path for reading without blocking on a FIFO or a device and without
// mapping it (a file truncated under a mapping would raise SIGBUS): only
// regular files are read.
TIFF *openTIFF(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
  if (!options) {
    close(fd);
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), dropMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropMessage, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxPixels * 4 + 65536));
  // TIFFClose closes the descriptor of an open handle; a failed open
  // leaves it to us.
  TIFF *tif = TIFFFdOpenExt(fd, path, "rm", options.get());
  if (tif == nullptr) {
    close(fd);
  }
  return tif;
}

// libtiff gives each pixel as a word holding R in its lowest byte, then G,
// B and A, the colour premultiplied by alpha. The image keeps the words,
// with straight colour, laid out so that their bytes in memory are R, G, B,
// A (as they already are on a little-endian machine).
void makeStraightRGBA(std::vector<uint32_t> &raster) {
  for (uint32_t &word : raster) {
    const uint32_t a = word >> 24;
    if (a == 0) {
      word = 0;
    } else if (a != 255) {
      uint32_t straight = a << 24;
      for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t c = (((word >> shift) & 0xFFU) * 255 + a / 2) / a;
        straight |= (c > 255 ? 255 : c) << shift;
      }
      word = straight;
    }
    if constexpr (std::endian::native == std::endian::big) {
      word = __builtin_bswap32(word);
    }
  }
}

const Image *readImage(const char *path) {
  std::unique_ptr<TIFF, TIFFCloser> tif(openTIFF(path));
  if (!tif) {
    return nullptr;
  }
  uint32_t width = 0;
  uint32_t height = 0;
  if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
    return nullptr;
  }
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      uint64_t{width} * height > kMaxPixels) {
    return nullptr;
  }
  // Fails for layouts libtiff cannot turn into RGBA, and for damaged data.
  std::vector<uint32_t> raster(size_t{width} * height);
  if (TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1) !=
      1) {
    return nullptr;
  }
  makeStraightRGBA(raster);
  return new Image(width, height, std::move(raster));
}

}  // namespace

CFTypeID QZImageGetTypeID(void) {
  return imageTypeID();
}

QZImageRef QZImageCreateWithContentsOfFile(CFStringRef path) {
  try {
    std::string utf8;
    if (!qz::appkit::posixPath(path, utf8)) {
      return nullptr;
    }
    const Image *result = readImage(utf8.c_str());
    return result == nullptr ? nullptr : ref(result);
  } catch (...) {
    // Out of memory: no image.
    return nullptr;
  }
}

CFIndex QZImageGetWidth(QZImageRef img) {
  return static_cast<CFIndex>(image(img)->width());
}

CFIndex QZImageGetHeight(QZImageRef img) {
  return static_cast<CFIndex>(image(img)->height());
}

const UInt8 *QZImageGetRGBAPixels(QZImageRef img) {
  return image(img)->pixels();
}
