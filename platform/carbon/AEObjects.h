/// @file AEObjects.h
/// Object specifiers: records of type typeObjectSpecifier that name an object
/// inside a container by desired class, key form and key data.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "carbon/AEDataModel.h"

CF_EXTERN_C_BEGIN

enum {
  typeObjectSpecifier = QZ_FOURCC('o', 'b', 'j', ' '),
  typeProperty = QZ_FOURCC('p', 'r', 'o', 'p'),
};

/// The keys of an object specifier record.
enum {
  keyAEDesiredClass = QZ_FOURCC('w', 'a', 'n', 't'),
  keyAEContainer = QZ_FOURCC('f', 'r', 'o', 'm'),
  keyAEKeyForm = QZ_FOURCC('f', 'o', 'r', 'm'),
  keyAEKeyData = QZ_FOURCC('s', 'e', 'l', 'd'),
};

/// Key forms.
enum {
  formName = QZ_FOURCC('n', 'a', 'm', 'e'),
  formPropertyID = QZ_FOURCC('p', 'r', 'o', 'p'),
};

/// Classes and properties of the file manager.
enum {
  cFile = QZ_FOURCC('f', 'i', 'l', 'e'),
  cFolder = QZ_FOURCC('c', 'f', 'o', 'l'),
  pComment = QZ_FOURCC('c', 'o', 'm', 't'),
};

/// A new object specifier in *objSpecifier: 'want' the desired class (type
/// typeType), 'from' a copy of the container (the null descriptor stands for
/// the application itself), 'form' the key form (typeEnumerated) and 'seld' a
/// copy of the key data. With disposeInputs true the container and key data
/// are disposed of (and set to the null descriptor) whatever the outcome;
/// with false they stay the caller's.
CF_EXPORT OSErr CreateObjSpecifier(DescType desiredClass, AEDesc *theContainer, DescType keyForm,
                                   AEDesc *keyData, Boolean disposeInputs, AEDesc *objSpecifier);

CF_EXTERN_C_END
