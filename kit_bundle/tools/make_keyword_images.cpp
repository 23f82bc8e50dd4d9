// Makes the kit's keyword images: one 32x32 RGBA TIFF a keyword, named
// "<keyword>.tif", plus the fallback "CustomKeyword.tif".
//
//   make_keyword_images OUTPUT_FOLDER KEYWORD...
//
// Each image is a rounded tile in a colour taken from the keyword's name,
// with the keyword's first letter in white; the corners are anti-aliased,
// so the images carry partly transparent pixels. The output depends on
// nothing but the names: the same names give the same bytes.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <tiffio.h>
#include <vector>

namespace {

constexpr int kSize = 32;

// 5x7 capital letters, one byte a row, the leftmost pixel in bit 4.
constexpr std::array<std::array<uint8_t, 7>, 26> kLetters = {{
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
}};
// The fallback's glyph: a question mark.
constexpr std::array<uint8_t, 7> kQuestion = {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04};
// Names that do not start with a letter A-Z: a filled square.
constexpr std::array<uint8_t, 7> kBlock = {0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00};

struct Colour {
  uint8_t r, g, b;
};

uint32_t fnv1a(std::string_view text) {
  uint32_t hash = 2166136261U;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619U;
  }
  return hash;
}

// A saturated mid-dark colour from the name's hash, so white letters read.
Colour colourFor(std::string_view name) {
  const uint32_t hash = fnv1a(name);
  const double hue = static_cast<double>(hash % 360U) / 60.0;
  const double value = 0.55 + static_cast<double>((hash >> 9) % 20U) / 100.0;
  const double chroma = value * 0.8;
  const double x = chroma * (1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0));
  const double m = value - chroma;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(hue)) {
  case 0:
    r = chroma;
    g = x;
    break;
  case 1:
    r = x;
    g = chroma;
    break;
  case 2:
    g = chroma;
    b = x;
    break;
  case 3:
    g = x;
    b = chroma;
    break;
  case 4:
    r = x;
    b = chroma;
    break;
  default:
    r = chroma;
    b = x;
    break;
  }
  auto byte = [m](double v) { return static_cast<uint8_t>(std::lround((v + m) * 255.0)); };
  return {byte(r), byte(g), byte(b)};
}

// Coverage (0..1) of the pixel at (x, y) by a tile with rounded corners,
// sampled 4x4 a pixel.
double tileCoverage(int x, int y) {
  constexpr double radius = 7.0;
  constexpr double lo = radius;
  constexpr double hi = kSize - radius;
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      const double px = x + (sx + 0.5) / 4.0;
      const double py = y + (sy + 0.5) / 4.0;
      const double cx = px < lo ? lo : (px > hi ? hi : px);
      const double cy = py < lo ? lo : (py > hi ? hi : py);
      const double dx = px - cx;
      const double dy = py - cy;
      if (dx * dx + dy * dy <= radius * radius) {
        ++inside;
      }
    }
  }
  return inside / 16.0;
}

const std::array<uint8_t, 7> &glyphFor(std::string_view name, bool fallback) {
  if (fallback) {
    return kQuestion;
  }
  const char first = name.empty() ? '\0' : name.front();
  if (first >= 'A' && first <= 'Z') {
    return kLetters[static_cast<size_t>(first - 'A')];
  }
  if (first >= 'a' && first <= 'z') {
    return kLetters[static_cast<size_t>(first - 'a')];
  }
  return kBlock;
}

std::vector<uint8_t> render(std::string_view name, bool fallback) {
  const Colour tile = fallback ? Colour{128, 128, 128} : colourFor(name);
  const auto &glyph = glyphFor(name, fallback);
  std::vector<uint8_t> pixels(static_cast<size_t>(kSize * kSize * 4));
  // The 5x7 glyph scaled 3x (15x21), centred.
  constexpr int scale = 3;
  constexpr int gx0 = (kSize - 5 * scale) / 2;
  constexpr int gy0 = (kSize - 7 * scale) / 2;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint8_t *p = &pixels[static_cast<size_t>((y * kSize + x) * 4)];
      bool ink = false;
      const int gx = x - gx0;
      const int gy = y - gy0;
      if (gx >= 0 && gx < 5 * scale && gy >= 0 && gy < 7 * scale) {
        ink = (glyph[static_cast<size_t>(gy / scale)] >> (4 - gx / scale)) & 1U;
      }
      const Colour c = ink ? Colour{255, 255, 255} : tile;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = static_cast<uint8_t>(std::lround(tileCoverage(x, y) * 255.0));
    }
  }
  return pixels;
}

bool writeTIFF(const std::string &path, const std::vector<uint8_t> &pixels) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) {
    return false;
  }
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t{kSize}) == 1 &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t{kSize}) == 1 &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t{8}) == 1 &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t{4}) == 1 &&
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t{1}, extra) == 1 &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_RGB}) == 1 &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG}) == 1 &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t{ORIENTATION_TOPLEFT}) == 1 &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_LZW}) == 1 &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t{kSize}) == 1;
  for (int y = 0; ok && y < kSize; ++y) {
    // The encoder may change the row it is given (predictors do): hand it a copy.
    std::vector<uint8_t> row(pixels.begin() + y * kSize * 4, pixels.begin() + (y + 1) * kSize * 4);
    ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// Keywords become file names: refuse anything that would leave the folder.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER KEYWORD...\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<std::pair<std::string, bool>> images;
  for (int i = 2; i < argc; ++i) {
    images.emplace_back(argv[i], false);
  }
  images.emplace_back("CustomKeyword", true);
  for (const auto &[name, fallback] : images) {
    if (!isPlainName(name)) {
      std::fprintf(stderr, "%s: not a plain file name: \"%s\"\n", argv[0], name.c_str());
      return 1;
    }
    const std::string path = folder + "/" + name + ".tif";
    if (!writeTIFF(path, render(name, fallback))) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
      return 1;
    }
  }
  return 0;
}
