// Images read from TIFF files through libtiff (the only file that includes
// <tiffio.h>).
#include "Image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <tiffio.h>

#include "corefoundation/CFObject_p.h"
#include "PathText_p.h"

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kMaxPixels = 16777216;

CFTypeID imageTypeID() {
  static const CFTypeID id = qz::cf::registerTypeID();
  return id;
}

class Image final : public qz::cf::Object {
public:
  Image(uint32_t width, uint32_t height, std::vector<UInt8> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  CFTypeID typeID() const override { return imageTypeID(); }
  void appendDescription(qz::cf::UString &out) const override {
    char text[64];
    snprintf(text, sizeof text, "<image %ux%u>", width_, height_);
    qz::cf::appendASCII(out, text);
  }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const UInt8 *pixels() const { return pixels_.data(); }

private:
  uint32_t width_;
  uint32_t height_;
  std::vector<UInt8> pixels_;
};

const Image *image(QZImageRef ref) {
  return static_cast<const Image *>(qz::cf::object(ref));
}

QZImageRef ref(const Image *image) {
  return static_cast<QZImageRef>(static_cast<const void *>(static_cast<const qz::cf::Object *>(image)));
}

// libtiff's messages for this handle are dropped: answering 1 tells it the
// message was handled, so its process-wide handlers (stderr) never see it.
int dropMessage(TIFF *, void *, const char *, const char *, va_list) { return 1; }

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
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                      static_cast<tmsize_t>(kMaxPixels * 4 + 65536));
  // TIFFClose closes the descriptor of an open handle; a failed open
  // leaves it to us.
  TIFF *tif = TIFFFdOpenExt(fd, path, "rm", options.get());
  if (tif == nullptr) {
    close(fd);
  }
  return tif;
}

// libtiff gives A, B, G, R packed in a word, the colour premultiplied by
// alpha; the image keeps R, G, B, A bytes with straight alpha.
std::vector<UInt8> straightRGBA(const std::vector<uint32_t> &raster) {
  std::vector<UInt8> out(raster.size() * 4);
  UInt8 *p = out.data();
  for (const uint32_t word : raster) {
    const uint32_t a = word >> 24;
    uint32_t rgb[3] = {word & 0xFFU, (word >> 8) & 0xFFU, (word >> 16) & 0xFFU};
    if (a == 0) {
      rgb[0] = rgb[1] = rgb[2] = 0;
    } else if (a != 255) {
      for (uint32_t &c : rgb) {
        const uint32_t straight = (c * 255 + a / 2) / a;
        c = straight > 255 ? 255 : straight;
      }
    }
    p[0] = static_cast<UInt8>(rgb[0]);
    p[1] = static_cast<UInt8>(rgb[1]);
    p[2] = static_cast<UInt8>(rgb[2]);
    p[3] = static_cast<UInt8>(a);
    p += 4;
  }
  return out;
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
  char why[1024];
  if (TIFFRGBAImageOK(tif.get(), why) != 1) {
    return nullptr;
  }
  std::vector<uint32_t> raster(size_t{width} * height);
  if (TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT,
                                1) != 1) {
    return nullptr;
  }
  return new Image(width, height, straightRGBA(raster));
}

}  // namespace

CFTypeID QZImageGetTypeID(void) { return imageTypeID(); }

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

CFIndex QZImageGetWidth(QZImageRef img) { return static_cast<CFIndex>(image(img)->width()); }

CFIndex QZImageGetHeight(QZImageRef img) {
  return static_cast<CFIndex>(image(img)->height());
}

const UInt8 *QZImageGetRGBAPixels(QZImageRef img) { return image(img)->pixels(); }
