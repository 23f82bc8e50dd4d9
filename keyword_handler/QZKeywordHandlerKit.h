/// @file QZKeywordHandlerKit.h
/// For hosts in C (and any host that does not keep the instance): whether the
/// single QZKeywordHandler instance has the keywords kit bound.
#pragma once

#include "corefoundation/CFBase.h"
#include "kit/QZKeywordsExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/// sharedKeywordMarker()->isKitBound(), making the instance on the first
/// call (which binds the kit and sets up the keyword list); false also when
/// the instance cannot be made. Without the kit every per-file operation of
/// the handler fails with errno ENOENT.
QZ_EXPORT Boolean QZKeywordHandlerIsKitBound(void);

#ifdef __cplusplus
}
#endif
