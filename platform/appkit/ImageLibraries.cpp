// libtiff and libpng, loaded on first use (see foundation/LazyLibrary_p.h):
// only the commands that read or write an image load them. Without the
// library, opening, reading and writing fail as for a bad file.

#include "corefoundation/LazyLibrary_p.h"

#include <cstdarg>
#include <png.h>
#include <tiffio.h>

namespace {
// Numbered sonames rather than the bare development names: the signatures forwarded below come
// from the headers used at build time, so the library loaded at run time must have the same ABI.
constexpr const char *kTIFF = "libtiff.so.6";
constexpr const char *kPNG = "libpng16.so.16";
}  // namespace

extern "C" {

// The value after a function's name is its answer when the library is not there, chosen to be the
// one its caller already takes as failure. A null from TIFFOpenOptionsAlloc or TIFFFdOpenExt makes
// openTIFF close its descriptor and give up; a 0 from TIFFReadRGBAImageOriented is not the 1 that
// readImage asks for.
QZ_LAZY_FORWARD_VOID(kTIFF, TIFFClose, (TIFF * tif), (tif))
QZ_LAZY_FORWARD(kTIFF, TIFF *, TIFFFdOpenExt, nullptr,
                (int fd, const char *name, const char *mode, TIFFOpenOptions *opts),
                (fd, name, mode, opts))
QZ_LAZY_FORWARD(kTIFF, int, TIFFVGetField, 0, (TIFF * tif, uint32_t tag, va_list ap),
                (tif, tag, ap))
QZ_LAZY_FORWARD(kTIFF, TIFFOpenOptions *, TIFFOpenOptionsAlloc, nullptr, (void), ())
QZ_LAZY_FORWARD_VOID(kTIFF, TIFFOpenOptionsFree, (TIFFOpenOptions * opts), (opts))
QZ_LAZY_FORWARD_VOID(kTIFF, TIFFOpenOptionsSetErrorHandlerExtR,
                     (TIFFOpenOptions * opts, TIFFErrorHandlerExtR handler,
                      void *errorhandler_user_data),
                     (opts, handler, errorhandler_user_data))
QZ_LAZY_FORWARD_VOID(kTIFF, TIFFOpenOptionsSetMaxSingleMemAlloc,
                     (TIFFOpenOptions * opts, tmsize_t max_single_mem_alloc),
                     (opts, max_single_mem_alloc))
QZ_LAZY_FORWARD_VOID(kTIFF, TIFFOpenOptionsSetWarningHandlerExtR,
                     (TIFFOpenOptions * opts, TIFFErrorHandlerExtR handler,
                      void *warnhandler_user_data),
                     (opts, handler, warnhandler_user_data))
QZ_LAZY_FORWARD(kTIFF, int, TIFFReadRGBAImageOriented, 0,
                (TIFF * tif, uint32_t rwidth, uint32_t rheight, uint32_t *raster, int orientation,
                 int stop),
                (tif, rwidth, rheight, raster, orientation, stop))

int TIFFGetField(TIFF *tif, uint32_t tag, ...) {
  // C cannot pass a variadic argument list on to another variadic function, so this goes through
  // the va_list form forwarded above, and its 0 without the library becomes the result here too.
  va_list ap;
  va_start(ap, tag);
  const int result = TIFFVGetField(tif, tag, ap);
  va_end(ap);
  return result;
}

// The 0 of png_image_write_to_memory is libpng's own failure value: encodePNG then returns false
// before any file has been created.
QZ_LAZY_FORWARD_VOID(kPNG, png_image_free, (png_imagep image), (image))
QZ_LAZY_FORWARD(kPNG, int, png_image_write_to_memory, 0,
                (png_imagep image, void *memory, png_alloc_size_t *PNG_RESTRICT memory_bytes,
                 int convert_to_8_bit, const void *buffer, png_int_32 row_stride,
                 const void *colormap),
                (image, memory, memory_bytes, convert_to_8_bit, buffer, row_stride, colormap))

}  // extern "C"
