/// @file QZKeywordsExport.h
/// Marks what libqzkeywords.so (and the kit executable) export; everything
/// else is hidden.
#pragma once

/// Exports a declaration from the library (default visibility).
#define QZ_EXPORT __attribute__((visibility("default")))

/// `extern "C"` in C++, nothing in C.
#ifdef __cplusplus
#define QZ_EXTERN_C extern "C"
#else
#define QZ_EXTERN_C
#endif
