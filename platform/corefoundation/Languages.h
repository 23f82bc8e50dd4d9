/// @file Languages.h
/// The user's languages, from the environment, for choosing localizations.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBase.h"

CF_EXTERN_C_BEGIN

/// The user's languages in order of preference, as strings such as "de_DE"
/// and "de": first each entry of LANGUAGE (a colon-separated list), then the
/// locale of the first of LC_ALL, LC_MESSAGES, LANG that is set and not
/// empty. A locale name loses its codeset and modifier ("de_DE.UTF-8@euro" is
/// "de_DE"), and one with a territory is followed by its bare language
/// ("de_DE", then "de"). "C" and "POSIX" offer nothing; no entry appears
/// twice. An empty array when nothing is offered. Owned by the caller.
CF_EXPORT CFArrayRef QZCopyUserLanguages(void);

CF_EXTERN_C_END
