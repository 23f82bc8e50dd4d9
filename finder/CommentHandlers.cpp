// Every request is taken apart step by step, each step checking what it
// reads: a request of any other shape is answered with an error number,
// never trusted.
#include "CommentHandlers.h"

#include "CommentStore.h"
#include "ItemResolver.h"
#include "ServiceErrors.h"
#include "carbon/AEDescRef.h"
#include "carbon/AEObjects.h"

#include <string>

namespace qz::finder {

namespace {

// A four-character code kept under key in an object specifier, read as
// codeType. kNotAnObjectSpecifier when the key is missing or holds something
// else.
OSErr readCode(const AEDesc *specifier, AEKeyword key, DescType codeType, FourCharCode *code) {
  DescType actualType = typeNull;
  Size actualSize = 0;
  FourCharCode value = 0;
  const OSErr err =
      AEGetKeyPtr(specifier, key, codeType, &actualType, &value, sizeof value, &actualSize);
  if (err != noErr || actualSize != static_cast<Size>(sizeof value)) {
    return kNotAnObjectSpecifier;
  }
  *code = value;
  return noErr;
}

// The direct object must be the comment property ('comt', by 'prop') of a
// file object specifier; the item it names comes back resolved.
OSErr resolveCommentSpecifier(const AppleEvent *event, ResolvedItem *item) {
  qz::ScopedAEDesc property;
  OSErr err = AEGetParamDesc(event, keyDirectObject, typeWildCard, property.get());
  if (err == errAEDescNotFound) {
    return kMissingParameter;
  }
  if (err != noErr) {
    return kNotAnObjectSpecifier;
  }
  if (property.get()->descriptorType != typeObjectSpecifier) {
    return kNotAnObjectSpecifier;
  }
  FourCharCode form = 0;
  FourCharCode want = 0;
  FourCharCode selector = 0;
  if ((err = readCode(property.get(), keyAEKeyForm, typeEnumerated, &form)) != noErr ||
      (err = readCode(property.get(), keyAEDesiredClass, typeType, &want)) != noErr ||
      (err = readCode(property.get(), keyAEKeyData, typeType, &selector)) != noErr) {
    return err;
  }
  if (form != formPropertyID || want != typeProperty || selector != pComment) {
    return kNotHandled;
  }

  qz::ScopedAEDesc file;
  if (AEGetKeyDesc(property.get(), keyAEContainer, typeWildCard, file.get()) != noErr ||
      file.get()->descriptorType != typeObjectSpecifier) {
    return kNotAnObjectSpecifier;
  }
  FourCharCode itemClass = 0;
  FourCharCode keyForm = 0;
  if ((err = readCode(file.get(), keyAEDesiredClass, typeType, &itemClass)) != noErr ||
      (err = readCode(file.get(), keyAEKeyForm, typeEnumerated, &keyForm)) != noErr) {
    return err;
  }
  if ((itemClass != cFile && itemClass != cFolder) || keyForm != formName) {
    return kNotHandled;
  }
  // Items are named inside the service itself (the null container) only.
  qz::ScopedAEDesc container;
  if (AEGetKeyDesc(file.get(), keyAEContainer, typeWildCard, container.get()) != noErr) {
    return kNotAnObjectSpecifier;
  }
  if (container.get()->descriptorType != typeNull) {
    return kNotHandled;
  }

  qz::ScopedAEDesc name;
  err = AEGetKeyDesc(file.get(), keyAEKeyData, typeUTF8Text, name.get());
  if (err == errAEDescNotFound) {
    return kNotAnObjectSpecifier;
  }
  if (err != noErr) {
    return kBadName;
  }
  std::string hfsPath(static_cast<size_t>(AEGetDescDataSize(name.get())), '\0');
  if (AEGetDescData(name.get(), hfsPath.data(), static_cast<Size>(hfsPath.size())) != noErr) {
    return kBadName;
  }
  return resolveItem(itemClass, hfsPath, item);
}

}  // namespace

OSErr handleGetComment(const AppleEvent *event, AppleEvent *reply, SRefCon /*refcon*/) {
  ResolvedItem item;
  OSErr err = resolveCommentSpecifier(event, &item);
  if (err != noErr) {
    return err;
  }
  std::string bytes;
  if ((err = readComment(item.posixPath, &bytes)) != noErr) {
    return err;
  }
  // Answered as 'utxt'; a stored value that is not well-formed UTF-8 does
  // not convert, and is reported rather than passed on damaged.
  qz::ScopedAEDesc text;
  if (AECoercePtr(typeUTF8Text, bytes.data(), static_cast<Size>(bytes.size()), typeUnicodeText,
                  text.get()) != noErr) {
    return kCannotConvert;
  }
  return AEPutParamDesc(reply, keyDirectObject, text.get());
}

OSErr handleSetComment(const AppleEvent *event, AppleEvent * /*reply*/, SRefCon /*refcon*/) {
  ResolvedItem item;
  OSErr err = resolveCommentSpecifier(event, &item);
  if (err != noErr) {
    return err;
  }
  qz::ScopedAEDesc text;
  err = AEGetParamDesc(event, keyAEData, typeUTF8Text, text.get());
  if (err == errAEDescNotFound) {
    return kMissingParameter;
  }
  if (err != noErr) {
    return kCannotConvert;
  }
  std::string bytes(static_cast<size_t>(AEGetDescDataSize(text.get())), '\0');
  if (AEGetDescData(text.get(), bytes.data(), static_cast<Size>(bytes.size())) != noErr) {
    return kCannotConvert;
  }
  return writeComment(item.posixPath, item.isLink, bytes);
}

OSErr installCommentHandlers() {
  OSErr err = AEInstallEventHandler(kAECoreSuite, kAEGetData,
                                    NewAEEventHandlerUPP(handleGetComment), nullptr, FALSE);
  if (err == noErr) {
    err = AEInstallEventHandler(kAECoreSuite, kAESetData, NewAEEventHandlerUPP(handleSetComment),
                                nullptr, FALSE);
  }
  return err;
}

}  // namespace qz::finder
