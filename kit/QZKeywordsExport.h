// Marks what libqzkeywords.so (and the kit executable) export; everything
// else is hidden.
#pragma once

#define QZ_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define QZ_EXTERN_C extern "C"
#else
#define QZ_EXTERN_C
#endif
