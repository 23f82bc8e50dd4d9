/// @file Image.h
/// Images read from TIFF files: the keyword images of the kit bundle.
///
/// A QZImageRef is an object of the layer (CFRetain/CFRelease, CFGetTypeID).
/// Its pixels are 8-bit RGBA, four bytes a pixel in the order R, G, B, A,
/// rows from the top row down, each row exactly width * 4 bytes with no
/// padding. Alpha is straight (not premultiplied): a half-transparent pure
/// red pixel reads 255, 0, 0, 128.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFBase.h"
#include "corefoundation/CFString.h"

CF_EXTERN_C_BEGIN

/// An image read from a file: an object of the layer (CFRetain/CFRelease), never changed.
typedef const struct __QZImage *QZImageRef;

/// The type identifier of images (CFGetTypeID()).
CF_EXPORT CFTypeID QZImageGetTypeID(void);

/// The image in the TIFF file at the POSIX path (the first image of the file,
/// any of the layouts libtiff reads: strips or tiles, any photometric
/// interpretation it converts to RGBA, with or without alpha). Null, owned by
/// nobody, when path is null, nothing readable is there, the file is not a
/// well-formed TIFF, it is damaged or truncated, or the image is larger than
/// 8192 pixels a side or 16777216 pixels in all (refused before any pixel
/// memory is taken). Nothing is ever printed: libtiff's warnings and errors
/// are kept away from stderr. The caller owns the result.
CF_EXPORT QZImageRef QZImageCreateWithContentsOfFile(CFStringRef path);

/// Size in pixels; both at least 1 for every image.
CF_EXPORT CFIndex QZImageGetWidth(QZImageRef image);
/// The height in pixels (see QZImageGetWidth()).
CF_EXPORT CFIndex QZImageGetHeight(QZImageRef image);

/// The width * height * 4 bytes of straight RGBA described above, borrowed:
/// valid while the image lives. Images never change.
CF_EXPORT const UInt8 *QZImageGetRGBAPixels(QZImageRef image);

/// Writes the image as an 8-bit RGBA PNG file at the POSIX path, replacing
/// any file there: the PNG is written to a new temporary file in the same
/// folder, then renamed over the path, so a failure leaves an existing file
/// whole and no temporary behind. A replaced file keeps its permissions; a
/// new one gets 0666 less the umask. False when image or path is null, or the
/// file cannot be written. Nothing is printed.
CF_EXPORT Boolean QZImageWritePNGToFile(QZImageRef image, CFStringRef path);

CF_EXTERN_C_END
