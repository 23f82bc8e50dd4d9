// Images from TIFF files and PNG output, checked against libtiff-written
// fixtures, the kit's own images and ImageMagick as an independent reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "TestSupport.h"
#include "appkit/Image.h"
#include "corefoundation/CFRef.h"

namespace {

using qz::test::readFile;
using qz::test::TempDir;
using Pixels = std::vector<UInt8>;

// adopt takes over the reference the Create call returns, so the tests need not release it. The
// damage test takes the raw reference back with release().
qz::CFRef<QZImageRef> load(const std::string &path) {
  return qz::adopt(QZImageCreateWithContentsOfFile(qz::makeString(path).get()));
}

// Copies width * height * 4 bytes, so rows are taken to follow each other without padding: 24
// bytes for a 3 x 2 image. The image must not be null, which is why the tests assert on load
// first.
Pixels pixelsOf(QZImageRef image) {
  const UInt8 *p = QZImageGetRGBAPixels(image);
  return Pixels(p, p + QZImageGetWidth(image) * QZImageGetHeight(image) * 4);
}

// What an independent reader (ImageMagick) finds in a file: straight 8-bit
// RGBA, rows from the top.
Pixels magickPixels(const std::string &path) {
  // "rgba:-" sends raw bytes to standard output, so result.out is binary data and may hold NULs.
  // The check below is an EXPECT because ASSERT cannot be used in a function that returns a value.
  const auto result = qz::test::runCommand({"convert", path, "-depth", "8", "rgba:-"});
  EXPECT_EQ(result.exitCode, 0) << "ImageMagick's convert must be installed: " << result.err;
  return Pixels(result.out.begin(), result.out.end());
}

// Everything the process writes on stderr while body runs.
std::string stderrDuring(const std::function<void()> &body) {
  // Redirects descriptor 2 itself, not just the C++ stream, so messages that C libraries such as
  // libtiff print are caught too.
  TempDir dir("qzstderr");
  const std::string path = dir / "stderr";
  // Text buffered before body runs must go to the real stderr, not into the capture.
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 2);
  // Descriptor 2 now refers to the same open file, so the extra one can go. The descriptor count
  // in the damage test relies on this function leaving none behind.
  close(fd);
  body();
  // Flush again before switching back, or buffered output of body would miss the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return readFile(path);
}

// A small TIFF written with libtiff, in one of the layouts it can hold.
struct Layout {
  uint16_t samples = 4;  // 1 gray, 3 RGB, 4 RGBA
  // Read only when samples is 4; the gray and RGB cases pass 0 here.
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // The fixture writer stores a single 16 x 16 tile, so a tiled image may be at most 16 pixels in
  // each direction.
  bool tiled = false;
};

// Logical pixels: the image as it is meant to be seen, top row first.
constexpr uint32_t kW = 3;
// Width and height differ, so a reader that swaps them is noticed.
constexpr uint32_t kH = 2;
// All six pixels differ, so swapped rows, columns or channels show up. The last pixel of the top
// row has a blue that its alpha of 0 must erase.
const Pixels kLogical = {
    255, 0,   0,   255, /**/ 0,  255, 0,  128, /**/ 0,   0,   255, 0,    // top row
    10,  20,  30,  255, /**/ 40, 80,  120, 64, /**/ 200, 100, 50,  255,  // bottom row
};

// logical must hold width * height * 4 bytes, so a caller that passes its own size must pass its
// own pixels too. A failed ASSERT in here returns only from this function; the calling test goes
// on.
void writeFixture(const std::string &path, const Layout &layout, uint32_t width = kW,
                  uint32_t height = kH, const Pixels &logical = kLogical) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t{8});
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               static_cast<uint16_t>(layout.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
  if (layout.samples == 4) {
    const uint16_t extra[] = {layout.extra};
    // This tag takes a count and an array instead of a plain value. It tells a reader whether the
    // fourth channel is straight alpha or already multiplied into the colours.
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t{1}, extra);
  }
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG});
  TIFFSetField(tif, TIFFTAG_ORIENTATION, layout.orientation);
  // Stored pixels: rows in the file's order, premultiplied for associated
  // alpha, the first channel only for gray.
  std::vector<std::vector<uint8_t>> rows(height);
  for (uint32_t y = 0; y < height; ++y) {
    // With bottom-up storage and height 2, file row 0 takes logical row 1 and file row 1 takes
    // logical row 0. The picture stays the same; only the storage order changes.
    const uint32_t logicalRow = layout.orientation == ORIENTATION_BOTLEFT ? height - 1 - y : y;
    for (uint32_t x = 0; x < width; ++x) {
      const UInt8 *p = &logical[(logicalRow * width + x) * 4];
      for (uint16_t s = 0; s < layout.samples; ++s) {
        uint8_t value = p[s];
        if (layout.samples == 4 && layout.extra == EXTRASAMPLE_ASSOCALPHA && s < 3) {
          // Adding 127 before dividing rounds to the nearest value: 40 at alpha 64 gives (2560 +
          // 127) / 255 = 10. Reading it back gives 10 * 255 / 64, about 39.8, so such fixtures are
          // compared with a tolerance.
          value = static_cast<uint8_t>((p[s] * p[3] + 127) / 255);
        }
        rows[y].push_back(value);
      }
    }
  }
  if (layout.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t{16});
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t{16});
    std::vector<uint8_t> tile(16 * 16 * layout.samples, 0);
    for (uint32_t y = 0; y < height; ++y) {
      // Rows inside a tile are 16 pixels apart whatever the image width: for RGBA, row 1 starts at
      // byte 64. The 12 bytes of a 3-pixel row are copied and the rest stays zero as padding.
      std::copy(rows[y].begin(), rows[y].end(), tile.begin() + y * 16 * layout.samples);
    }
    // TIFFWriteTile answers the number of bytes written or -1, while TIFFWriteScanline below
    // answers 1 for success, hence the two different checks.
    ASSERT_GE(TIFFWriteTile(tif, tile.data(), 0, 0, 0, 0), 0);
  } else {
    // One strip holds the whole image, so the strip offset tag has a single value. withTags
    // depends on that when it rewrites the offset in place.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    for (uint32_t y = 0; y < height; ++y) {
      ASSERT_EQ(TIFFWriteScanline(tif, rows[y].data(), y, 0), 1);
    }
  }
  // Closing writes out the TIFF directory; until then the file cannot be read as an image.
  TIFFClose(tif);
}

// The straight pixels expected back from a file written from logical
// pixels in layout: alpha 0 keeps no colour, no alpha channel is opaque.
Pixels expectedFrom(const Layout &layout, const Pixels &logical = kLogical) {
  Pixels out = logical;
  for (size_t i = 0; i < out.size(); i += 4) {
    if (layout.samples == 1) {
      // Only the first channel was stored, so it comes back in all three colours: 40, 80, 120, 64
      // becomes 40, 40, 40, 255.
      out[i + 1] = out[i + 2] = out[i];
      out[i + 3] = 255;
    } else if (layout.samples == 3) {
      out[i + 3] = 255;
    } else if (out[i + 3] == 0) {
      out[i] = out[i + 1] = out[i + 2] = 0;
    }
  }
  return out;
}

// Straight alpha goes through libtiff's premultiplication and back: a
// colour may move by about 255 / (2 * alpha).
void expectNearPixels(const Pixels &actual, const Pixels &expected, const std::string &what) {
  // Must stop here on a mismatch, since the loop indexes both vectors by the size of actual.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); i += 4) {
    const int alpha = expected[i + 3];
    EXPECT_EQ(actual[i + 3], alpha) << what << ": alpha of pixel " << i / 4;
    // Opaque and fully transparent pixels must match exactly, and testing for 0 first also avoids
    // dividing by it. Otherwise the slack grows as alpha falls: 2 at alpha 128, 4 at alpha 64, and
    // 256 at alpha 1, where any colour passes.
    const int tolerance = alpha == 255 || alpha == 0 ? 0 : 255 / alpha + 1;
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(actual[i + c], expected[i + c], tolerance)
          << what << ": channel " << c << " of pixel " << i / 4 << " (alpha " << alpha << ")";
    }
  }
}

// ---------------------------------------------------------------------------
// Reading

struct LayoutCase {
  const char *name;
  Layout layout;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const LayoutCase &c, std::ostream *out) { *out << c.name; }

class ImageLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Each layout stores the same six logical pixels in its own way. Orientation and tiling must not
// show in the result, which is why expectedFrom ignores both.
TEST_P(ImageLayouts, giveTheLogicalPixelsAsStraightRGBATopRowFirst) {
  TempDir dir("qzimage");
  const std::string path = dir / "fixture.tif";
  writeFixture(path, GetParam().layout);
  const auto image = load(path);
  ASSERT_TRUE(image);
  EXPECT_EQ(CFGetTypeID(image.get()), QZImageGetTypeID());
  EXPECT_EQ(QZImageGetWidth(image.get()), CFIndex{kW});
  EXPECT_EQ(QZImageGetHeight(image.get()), CFIndex{kH});
  const Pixels expected = expectedFrom(GetParam().layout);
  if (GetParam().layout.samples == 4 && GetParam().layout.extra == EXTRASAMPLE_ASSOCALPHA) {
    // Stored premultiplied (rounded): straight values come back near.
    expectNearPixels(pixelsOf(image.get()), expected, GetParam().name);
  } else {
    // 128 and 64 are exact through premultiplication and back.
    EXPECT_EQ(pixelsOf(image.get()), expected);
  }
}

// The values in braces follow the field order of Layout: samples, extra, orientation, tiled. The
// last argument turns each name into part of the test's name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ImageLayouts,
    ::testing::Values(
        LayoutCase{"RGBA_straight_alpha", {4, EXTRASAMPLE_UNASSALPHA, ORIENTATION_TOPLEFT, false}},
        LayoutCase{"RGBA_premultiplied_alpha",
                   {4, EXTRASAMPLE_ASSOCALPHA, ORIENTATION_TOPLEFT, false}},
        LayoutCase{"RGB_without_alpha", {3, 0, ORIENTATION_TOPLEFT, false}},
        LayoutCase{"gray", {1, 0, ORIENTATION_TOPLEFT, false}},
        LayoutCase{"rows_stored_bottom_up", {4, EXTRASAMPLE_UNASSALPHA, ORIENTATION_BOTLEFT, false}},
        LayoutCase{"tiled", {4, EXTRASAMPLE_UNASSALPHA, ORIENTATION_TOPLEFT, true}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(ImageRead, straightAlphaUndoesThePremultiplicationForEveryAlpha) {
  // One pixel per alpha value 1..255, all of one colour: each must come back
  // within the rounding that premultiplication allows.
  Pixels logical;
  // Pixel i has alpha i + 1, so a failure reported for pixel 99 concerns alpha 100. Alpha 0 is
  // left out because it keeps no colour to compare.
  for (int a = 1; a <= 255; ++a) {
    logical.insert(logical.end(), {200, 100, 37, static_cast<UInt8>(a)});
  }
  TempDir dir("qzimage");
  const std::string path = dir / "alphas.tif";
  const Layout layout;
  writeFixture(path, layout, 255, 1, logical);
  const auto image = load(path);
  ASSERT_TRUE(image);
  expectNearPixels(pixelsOf(image.get()), expectedFrom(layout, logical), "alpha ramp");
}

// ---------------------------------------------------------------------------
// The kit's images

std::vector<std::string> factoryKeywords() {
  // The same table the build makes the images from.
  const std::string table = readFile(qz::test::sourceDir() + "/kit_bundle/FactoryKeywords.cmake");
  std::vector<std::string> names;
  // Captures the text between an opening quote and the first bar, so a row such as "Name|rest"
  // yields Name. Quoted strings without a bar are passed over.
  const std::regex row("\"([^|\"]+)\\|[^\"]*\"");
  // The iterator refers to both table and row while it runs, so both have to be named variables
  // that outlive the loop.
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(KitImages, everyFactoryKeywordAndTheFallbackHasADistinctImageMatchingAnIndependentReader) {
  std::vector<std::string> names = factoryKeywords();
  // Without this check an empty table would leave only the fallback image to test, and the test
  // would pass having looked at almost nothing.
  ASSERT_GE(names.size(), 5U) << "the factory keyword table was not found";
  // Added by hand because it is expected on top of the table's names. If the table listed it as
  // well, the duplicate check at the end of the loop would fail.
  names.push_back("CustomKeyword");
  std::set<Pixels> seen;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string path = qz::test::stagedKit() + "/Contents/Resources/" + name + ".tif";
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " is not staged";
    const auto image = load(path);
    ASSERT_TRUE(image);
    ASSERT_EQ(QZImageGetWidth(image.get()), 32);
    ASSERT_EQ(QZImageGetHeight(image.get()), 32);
    const Pixels pixels = pixelsOf(image.get());
    // The default Layout makes expectedFrom change nothing except to clear the colour under alpha
    // 0, which ImageMagick may report but the image reader drops.
    expectNearPixels(pixels, expectedFrom(Layout{}, magickPixels(path)), name);
    // Rounded corners are transparent, the middle of the tile is opaque,
    // and the edge of a corner is partly transparent.
    EXPECT_EQ(pixels[3], 0);
    // Alpha of the pixel at row 16, column 16: 528 pixels in, four bytes each, plus 3 for the
    // alpha byte.
    EXPECT_EQ(pixels[(16 * 32 + 16) * 4 + 3], 255);
    bool partial = false;
    for (size_t i = 3; i < pixels.size(); i += 4) {
      partial = partial || (pixels[i] != 0 && pixels[i] != 255);
    }
    EXPECT_TRUE(partial);
    // The set holds whole pixel arrays, and insert answers false in second when an equal one is
    // already there.
    EXPECT_TRUE(seen.insert(pixels).second) << "the same image as another keyword's";
  }
}

// ---------------------------------------------------------------------------
// Damaged and unreadable files

// A well-formed little-endian TIFF with the values of some one-value tags
// rewritten (as LONG).
std::string withTags(const std::string &tiff, const std::map<uint16_t, uint32_t> &values) {
  std::string bytes = tiff;
  auto u16 = [&bytes](size_t at) {
    // char may be signed, so each byte goes through uint8_t first; otherwise a byte of 0x80 or
    // more would spread ones into the upper bits.
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
  };
  auto put32 = [&bytes](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
      bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  EXPECT_EQ(bytes.substr(0, 2), "II");
  // Bytes 4 to 7 of the header give the offset of the first directory. It starts with a two-byte
  // entry count, followed by entries of 12 bytes: tag, type, value count and value.
  const size_t ifd = u16(4) | u16(6) << 16;
  const uint32_t count = u16(ifd);
  size_t changed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    const auto found = values.find(static_cast<uint16_t>(u16(entry)));
    if (found != values.end()) {
      // The type is changed along with the value because a SHORT entry would use only two of the
      // four value bytes, too few for an offset like 0x7FFFFFF0.
      bytes[entry + 2] = 4;  // LONG
      bytes[entry + 3] = 0;
      put32(entry + 4, 1);
      // A single LONG fits in the entry itself, so this field holds the value and not an offset to
      // it.
      put32(entry + 8, found->second);
      ++changed;
    }
  }
  // A tag that was not found would leave the file undamaged, and the case would then test the
  // wrong thing.
  EXPECT_EQ(changed, values.size()) << "the fixture lacks a tag to rewrite";
  return bytes;
}

struct DamageCase {
  const char *name;
  // Makes the file to read in dir from a well-formed TIFF; answers its path.
  std::function<std::string(const TempDir &, const std::string &good)> make;
};

void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.name; }

class DamagedImages : public ::testing::TestWithParam<DamageCase> {};

// Listing the folder opens a descriptor of its own, which is counted too. The result is therefore
// only good for comparing with another call.
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_P(DamagedImages, giveNoImagePrintNothingAndKeepNoFileOpen) {
  TempDir dir("qzimage");
  const std::string goodPath = dir / "good.tif";
  // The pixel data takes 64 * 64 * 4 = 16384 bytes, which gives the cases below enough file to cut
  // or to point into.
  writeFixture(goodPath, Layout{}, 64, 64, Pixels(64 * 64 * 4, 200));
  const std::string good = readFile(goodPath);
  const std::string path = GetParam().make(dir, good);
  // Counted after make has built the file, so that only what loading leaves open can change the
  // number.
  const size_t descriptors = openDescriptors();
  QZImageRef image = nullptr;
  const std::string printed = stderrDuring([&] { image = load(path).release(); });
  EXPECT_EQ(image, nullptr);
  // The check above is an EXPECT so that an image returned by mistake is still released and the
  // remaining checks still run.
  if (image != nullptr) {
    CFRelease(image);
  }
  // libtiff prints errors and warnings to stderr by default, so this fails if its handlers are
  // left in place during loading.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(openDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedImages,
    ::testing::Values(
        DamageCase{"missing", [](const TempDir &d, const std::string &) { return d / "none.tif"; }},
        DamageCase{"empty",
                   [](const TempDir &d, const std::string &) { return d.makeFile("e.tif"); }},
        DamageCase{"not_a_TIFF",
                   [](const TempDir &d, const std::string &) {
                     return d.makeFile("t.tif", "plain text, not an image\n");
                   }},
        DamageCase{"header_only",
                   [](const TempDir &d, const std::string &g) {
                     // The 8-byte header is intact, but the directory offset in it points past the
                     // end of the file.
                     return d.makeFile("h.tif", g.substr(0, 8));
                   }},
        DamageCase{"cut_in_half",
                   [](const TempDir &d, const std::string &g) {
                     // libtiff writes the directory after the pixel data here, so the first half
                     // keeps the header and some pixels but loses the directory.
                     return d.makeFile("half.tif", g.substr(0, g.size() / 2));
                   }},
        DamageCase{"last_bytes_missing",
                   [](const TempDir &d, const std::string &g) {
                     return d.makeFile("cut.tif", g.substr(0, g.size() - 16));
                   }},
        DamageCase{"strip_beyond_the_end",
                   [](const TempDir &d, const std::string &g) {
                     return d.makeFile("far.tif", withTags(g, {{TIFFTAG_STRIPOFFSETS, 0x7FFFFFF0}}));
                   }},
        DamageCase{"strip_runs_past_the_end",
                   [](const TempDir &d, const std::string &g) {
                     // The strip starts inside the file, 100 bytes before its end, but needs 16384
                     // bytes. Checking the start offset alone would not catch this.
                     const auto offset = static_cast<uint32_t>(g.size() - 100);
                     return d.makeFile("short.tif", withTags(g, {{TIFFTAG_STRIPOFFSETS, offset}}));
                   }},
        DamageCase{"wider_than_allowed",
                   [](const TempDir &d, const std::string &) {
                     // Well-formed, but one pixel wider than images may be.
                     const std::string p = d / "wide.tif";
                     writeFixture(p, Layout{}, 8193, 1, Pixels(8193 * 4, 90));
                     return p;
                   }},
        DamageCase{"declares_too_many_pixels",
                   [](const TempDir &d, const std::string &g) {
                     // Each side is below the 8193 refused in the case above, but together they
                     // declare 25 million pixels, 100 million bytes as RGBA, over 16384 bytes of
                     // real data.
                     return d.makeFile("big.tif", withTags(g, {{TIFFTAG_IMAGEWIDTH, 5000}, {TIFFTAG_IMAGELENGTH, 5000}}));
                   }},
        DamageCase{"a_folder",
                   [](const TempDir &d, const std::string &) { return d.makeDir("dir.tif"); }},
        DamageCase{"a_FIFO_without_writer",
                   [](const TempDir &d, const std::string &) {
                     const std::string p = d / "fifo.tif";
                     // A plain blocking open for reading waits until a writer appears, so a loader
                     // that did that would hang here instead of failing.
                     EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
                     return p;
                   }}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(ImageRead, pathsThatNameNoFileGiveNoImage) {
  EXPECT_EQ(QZImageCreateWithContentsOfFile(nullptr), nullptr);
  EXPECT_EQ(QZImageCreateWithContentsOfFile(CFSTR("")), nullptr);
  // "<folder>/good.tif\0x" must not read "<folder>/good.tif".
  TempDir dir("qzimage");
  writeFixture(dir / "good.tif", Layout{});
  std::basic_string<UniChar> units;
  for (const char c : dir / "good.tif") {
    units.push_back(static_cast<UniChar>(c));
  }
  // Shows that the path without the NUL loads, so the null result below can only come from the
  // added characters.
  ASSERT_TRUE(load(dir / "good.tif"));
  units += {0, 'x'};
  // The explicit length keeps the NUL inside the string. Code that turned it into a C string
  // unchecked would see the path end at the NUL and find the good file.
  const auto withNul =
      qz::adopt(CFStringCreateWithCharacters(nullptr, units.data(), static_cast<CFIndex>(units.size())));
  EXPECT_EQ(QZImageCreateWithContentsOfFile(withNul.get()), nullptr);
}

// ---------------------------------------------------------------------------
// PNG output

mode_t modeOf(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> entriesOf(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  // Directory order is unspecified, so the names are sorted before tests compare them with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ImagePNG, writtenImagesReadBackWithTheSamePixels) {
  TempDir dir("qzpng");
  writeFixture(dir / "fixture.tif", Layout{});
  const std::vector<std::string> sources = {
      dir / "fixture.tif", qz::test::stagedKit() + "/Contents/Resources/CustomKeyword.tif"};
  for (const std::string &source : sources) {
    SCOPED_TRACE(source);
    const auto image = load(source);
    ASSERT_TRUE(image);
    const std::string out = dir / "out.png";
    ASSERT_TRUE(QZImageWritePNGToFile(image.get(), qz::makeString(out).get()));
    const auto identify =
        qz::test::runCommand({"identify", "-format", "%m %w %h", out});
    EXPECT_EQ(identify.out, "PNG " + std::to_string(QZImageGetWidth(image.get())) + " " +
                                std::to_string(QZImageGetHeight(image.get())));
    // Compared exactly, unlike the TIFF checks, because PNG stores straight alpha and no
    // premultiplication comes between. The second source also overwrites the out.png of the first.
    EXPECT_EQ(magickPixels(out), pixelsOf(image.get()));
  }
}

TEST(ImagePNG, replacingAFileKeepsItsPermissionsAndLeavesNoTemporary) {
  TempDir dir("qzpng");
  writeFixture(dir / "fixture.tif", Layout{});
  const auto image = load(dir / "fixture.tif");
  ASSERT_TRUE(image);

  // Fixes the umask so that a new file's mode is known: 0666 without 022 is 0644. It applies to
  // the whole process, so the old value is put back once both files are written.
  const mode_t previous = umask(022);
  const std::string fresh = dir / "fresh.png";
  EXPECT_TRUE(QZImageWritePNGToFile(image.get(), qz::makeString(fresh).get()));
  EXPECT_EQ(modeOf(fresh), 0644U);

  const std::string old = dir.makeFile("old.png", "old contents");
  // 0640 differs from the 0644 a new file gets, so a replacement that took the default mode would
  // be noticed.
  ASSERT_EQ(chmod(old.c_str(), 0640), 0);
  EXPECT_TRUE(QZImageWritePNGToFile(image.get(), qz::makeString(old).get()));
  umask(previous);
  EXPECT_EQ(modeOf(old), 0640U);
  // Both files come from the same image, so equal bytes show that nothing of the old contents
  // remains.
  EXPECT_EQ(readFile(old), readFile(fresh));
  EXPECT_EQ(entriesOf(dir.path()),
            (std::vector<std::string>{"fixture.tif", "fresh.png", "old.png"}));
}

TEST(ImagePNG, failuresAnswerFalseAndLeaveEverythingAsItWas) {
  TempDir dir("qzpng");
  writeFixture(dir / "fixture.tif", Layout{});
  const auto image = load(dir / "fixture.tif");
  ASSERT_TRUE(image);
  const std::string folder = dir.makeDir("taken.png");
  // A file inside the folder lets the test see afterwards that the folder was neither replaced nor
  // emptied.
  dir.makeFile("taken.png/inside", "kept");
  std::string printed = stderrDuring([&] {
    EXPECT_FALSE(QZImageWritePNGToFile(image.get(), qz::makeString(dir / "missing/x.png").get()));
    EXPECT_FALSE(QZImageWritePNGToFile(image.get(), qz::makeString(folder).get()));
    EXPECT_FALSE(QZImageWritePNGToFile(image.get(), nullptr));
    EXPECT_FALSE(QZImageWritePNGToFile(nullptr, qz::makeString(dir / "y.png").get()));
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(readFile(folder + "/inside"), "kept");
  // The exact list also shows that the folder "missing" was not created, that the null image
  // produced no y.png and that no temporary file stayed behind.
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"fixture.tif", "taken.png"}));
}

}  // namespace
