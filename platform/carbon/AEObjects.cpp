/*
 * Builds an object specifier as a record node of four keyed entries and stores it in the caller's
 * descriptor only once all four are in place.
 */
#include "carbon/AEObjects.h"

#include "carbon/AEDesc_p.h"

using namespace qz::ae;

extern "C" {

OSErr CreateObjSpecifier(DescType desiredClass, AEDesc *theContainer, DescType keyForm,
                         AEDesc *keyData, Boolean disposeInputs, AEDesc *objSpecifier) {
  OSErr err = noErr;
  if (objSpecifier == nullptr || theContainer == nullptr || keyData == nullptr) {
    err = errAENotAEDesc;
  } else {
    // Cleared before the build, so a failure part-way leaves no stale contents in the result.
    AEInitializeDesc(objSpecifier);
    err = guarded([&] {
      Node node;
      node.kind = Kind::Record;
      node.items.push_back(
          Entry{keyAEDesiredClass, typeType, Node{Kind::Bytes, bytesOf(desiredClass), {}, {}}});
      // Keeps the container's own type, so specifiers nest: a file's 'comt' property inside a
      // folder takes three calls, folder first.
      node.items.push_back(
          Entry{keyAEContainer, theContainer->descriptorType, nodeOf(*theContainer)});
      node.items.push_back(
          Entry{keyAEKeyForm, typeEnumerated, Node{Kind::Bytes, bytesOf(keyForm), {}, {}}});
      node.items.push_back(Entry{keyAEKeyData, keyData->descriptorType, nodeOf(*keyData)});
      assign(*objSpecifier, typeObjectSpecifier, std::move(node));
      return OSErr{noErr};
    });
  }
  // Must follow the build, which still reads both inputs.
  if (disposeInputs) {
    AEDisposeDesc(theContainer);
    AEDisposeDesc(keyData);
  }
  return err;
}

}  // extern "C"
