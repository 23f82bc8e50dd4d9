/// @file AEBuild.h
/// Building descriptors and Apple events from a format string.
///
/// The format language (the part of it that this system's events use):
///
///   params   := [ param { "," param } ]
///   param    := code ":" value
///   value    := "(@)"                 the next descriptor argument, copied
///             | code "(" value ")"    the value converted to type code
///             | code "{" record "}"   a record of type code ("obj {...}")
///             | "{" record "}"        a record of type typeAERecord
///             | code                  an enumerated value (typeEnumerated)
///   record   := [ param { "," param } ]
///   code     := a letter and up to 3 more letters, digits or '_', padded
///               with spaces ("obj" is 'obj '), or a quoted code of 1 to 4
///               bytes other than quote and NUL, padded the same way ('----')
///
/// Spaces, tabs and line ends may stand between tokens. "type(prop)" is the
/// type code 'prop' (typeType). A key may occur once per record or event.
/// Anything else (numbers, strings, hex data, lists, "@" without
/// parentheses) is refused with errAEBuildSyntaxError and the position and
/// kind of the fault in *error.
///
/// The descriptor arguments of "(@)" are `AEDesc *` (or `const AEDesc *`),
/// one for each "(@)", in order; a null argument is refused
/// (errAENotAEDesc). The arguments are copied, never disposed of.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "carbon/AEDataModel.h"

#include <stdarg.h>

CF_EXTERN_C_BEGIN

/// Why a build format was refused: one of the aeBuildSyntax... values.
typedef UInt32 AEBuildErrorCode;

enum {
  aeBuildSyntaxNoErr = 0,
  aeBuildSyntaxBadToken = 1,      ///< a character that starts no token
  aeBuildSyntaxBadEOF = 2,        ///< the format ends inside a value
  aeBuildSyntaxNoEOF = 3,         ///< text left after the last parameter
  aeBuildSyntaxMissingQuote = 5,  ///< a quoted code without its closing quote
  aeBuildSyntaxBadCode = 6,       ///< a code longer than four bytes, or empty
  aeBuildSyntaxBadDesc = 11,      ///< "(@" not followed by ")", or a null argument
  aeBuildSyntaxBadData = 12,      ///< a value kind this format language does not have
  aeBuildSyntaxNoCloseParen = 13,
  aeBuildSyntaxNoCloseBrace = 15,
  aeBuildSyntaxNoColon = 17,
  aeBuildSyntaxDuplicateKey = 20,
  aeBuildSyntaxTooDeep = 21,  ///< nested deeper than an event can carry (kQZAEMaxFlattenedDepth)
  aeBuildSyntaxCoercionFailed = 22,
  aeBuildSyntaxTooFewArgs = 23,  ///< more "(@)" than descriptors given (array form)
};

/// Where and why a build format was refused.
typedef struct AEBuildError {
  /// The aeBuildSyntax... code of the fault (aeBuildSyntaxNoErr when none).
  AEBuildErrorCode fError;
  UInt32 fErrorPos;  ///< byte offset in the format where the fault was found
} AEBuildError;

/// A new Apple event of class and ID addressed to the target (addressType
/// and addressLength bytes at addressData; typeApplSignature with a 4-byte
/// signature for an application) with the return and transaction IDs, and
/// the parameters the format describes. error may be null. Nothing is left
/// in *result after a failure.
CF_EXPORT OSStatus AEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType,
                                     const void *addressData, Size addressLength,
                                     AEReturnID returnID, AETransactionID transactionID,
                                     AppleEvent *result, AEBuildError *error, const char *paramsFmt,
                                     ...);
/// AEBuildAppleEvent() with the format's arguments as a va_list.
CF_EXPORT OSStatus vAEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType,
                                      const void *addressData, Size addressLength,
                                      AEReturnID returnID, AETransactionID transactionID,
                                      AppleEvent *result, AEBuildError *error,
                                      const char *paramsFmt, va_list args);
/// Adds the parameters the format describes to an existing event.
CF_EXPORT OSStatus AEBuildParameters(AppleEvent *event, AEBuildError *error, const char *format,
                                     ...);
/// One descriptor from a format holding a single value ("obj {...}",
/// "type(prop)", "(@)", ...).
CF_EXPORT OSStatus AEBuildDesc(AEDesc *dst, AEBuildError *error, const char *src, ...);
/// AEBuildDesc() with the format's arguments as a va_list.
CF_EXPORT OSStatus vAEBuildDesc(AEDesc *dst, AEBuildError *error, const char *src, va_list args);

/// The same parser with the "(@)" descriptors given as an array of argCount
/// entries: a format asking for more than that is refused
/// (aeBuildSyntaxTooFewArgs). formatLength bytes of format are read (it need
/// not be zero-terminated); a NUL byte inside is a bad token. With isParams
/// true the format is a parameter list and the result a record of type
/// typeAERecord holding them; otherwise a single value.
CF_EXPORT OSStatus QZAEBuildWithArgs(const char *format, Size formatLength, Boolean isParams,
                                     const AEDesc *const *args, Size argCount, AEDesc *result,
                                     AEBuildError *error);

CF_EXTERN_C_END
