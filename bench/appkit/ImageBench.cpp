// QZImageCreateWithContentsOfFile on one of the kit's images, beside its
// floor: libtiff opening the same file and reading it as RGBA, which every
// load must do. The difference is the descriptor check, the
// un-premultiplication and the image object.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include "appkit/Image.h"
#include "corefoundation/CFRef.h"

namespace {

int quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

void BM_BareLibtiffRead(benchmark::State &state) {
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  std::vector<uint32_t> raster;
  for (auto _ : state) {
    TIFF *tif = TIFFOpenExt(QZ_BENCH_IMAGE, "rm", options);
    if (tif == nullptr) {
      state.SkipWithError("the kit's image cannot be read");
      break;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    raster.resize(size_t{width} * height);
    benchmark::DoNotOptimize(
        TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1));
    TIFFClose(tif);
  }
  TIFFOpenOptionsFree(options);
}
BENCHMARK(BM_BareLibtiffRead);

void BM_QZImageCreateWithContentsOfFile(benchmark::State &state) {
  const auto path = qz::makeString(QZ_BENCH_IMAGE);
  for (auto _ : state) {
    QZImageRef image = QZImageCreateWithContentsOfFile(path.get());
    if (image == nullptr) {
      state.SkipWithError("the kit's image cannot be read");
      break;
    }
    benchmark::DoNotOptimize(QZImageGetRGBAPixels(image));
    CFRelease(image);
  }
}
BENCHMARK(BM_QZImageCreateWithContentsOfFile);

}  // namespace

BENCHMARK_MAIN();
