/*
 * Implements the C calls that create, copy, convert, edit and dispose of descriptors, over the
 * Node tree kept behind dataHandle. Put calls copy data into the tree; get calls pass a stored
 * Entry through coerce and hand back a new descriptor (getEntry) or raw bytes (getEntryPtr), so
 * callers don't share storage with the container. Parameter calls check that they were given an
 * event and then reuse the keyed record calls, while attribute calls work on the event's separate
 * attributes vector. Result descriptors are overwritten without being freed, so a caller must
 * dispose of an old value before reusing the variable.
 */
#include "carbon/AEDataModel.h"
#include "carbon/AEDesc_p.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qz::ae {

namespace {

// Shared by descriptors without storage, so that nodeOf can return a reference in that case too.
// It must stay const: a change would show through every null descriptor.
const Node kEmptyNode{};

// Reads an entry of a node into a caller's descriptor, converted.
OSErr getEntry(const Entry &entry, DescType desiredType, AEDesc *result) {
  if (result == nullptr) {
    return errAENotAEDesc;
  }
  DescType outType = typeNull;
  Node out;
  if (OSErr err = coerce(entry.type, entry.node, desiredType, outType, out); err != noErr) {
    return err;
  }
  assign(*result, outType, std::move(out));
  return noErr;
}

// Copies the converted plain data of an entry into a caller's buffer.
OSErr getEntryPtr(const Entry &entry, DescType desiredType, DescType *typeCode, void *dataPtr,
                  Size maximumSize, Size *actualSize) {
  if (maximumSize < 0 || (dataPtr == nullptr && maximumSize > 0)) {
    return paramErr;
  }
  DescType outType = typeNull;
  Node out;
  if (OSErr err = coerce(entry.type, entry.node, desiredType, outType, out); err != noErr) {
    return err;
  }
  // The converted value can still be a list, record or event, which has no flat bytes to copy out.
  if (out.kind != Kind::Bytes) {
    return errAEWrongDataType;
  }
  const auto size = static_cast<Size>(out.bytes.size());
  // dataPtr may be null when maximumSize is 0, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (maximumSize > 0 && size > 0) {
    std::memcpy(dataPtr, out.bytes.data(), static_cast<std::size_t>(std::min(size, maximumSize)));
  }
  if (typeCode != nullptr) {
    *typeCode = outType;
  }
  if (actualSize != nullptr) {
    *actualSize = size;
  }
  return noErr;
}

// Copies the whole tree of desc, so the entry stays valid after the caller disposes of desc.
Entry entryOf(AEKeyword key, const AEDesc &desc) {
  return Entry{key, desc.descriptorType, nodeOf(desc)};
}

// Replaces in place when the key exists, so an item keeps its position and index, and appends
// otherwise. This keeps keys unique within the vector, which unflatten requires of records and
// events.
void putKeyed(std::vector<Entry> &entries, Entry entry) {
  if (Entry *existing = find(entries, entry.key); existing != nullptr) {
    *existing = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
}

// The keyed items of a record or an event, for the record calls.
std::vector<Entry> *keyedItems(AEDesc *desc) {
  Node *node = desc == nullptr ? nullptr : mutableNodeOf(*desc);
  if (node == nullptr || (node->kind != Kind::Record && node->kind != Kind::Event)) {
    return nullptr;
  }
  return &node->items;
}
const std::vector<Entry> *keyedItems(const AEDesc *desc) {
  if (desc == nullptr) {
    return nullptr;
  }
  const Node &node = nodeOf(*desc);
  if (node.kind != Kind::Record && node.kind != Kind::Event) {
    return nullptr;
  }
  return &node.items;
}

// Goes by the kind of the node and not by descriptorType. The pointer leads into the descriptor's
// own storage and is good only until that is disposed of.
Node *eventNode(AppleEvent *event) {
  Node *node = event == nullptr ? nullptr : mutableNodeOf(*event);
  return node != nullptr && node->kind == Kind::Event ? node : nullptr;
}
const Node *eventNode(const AppleEvent *event) {
  if (event == nullptr) {
    return nullptr;
  }
  const Node &node = nodeOf(*event);
  return node.kind == Kind::Event ? &node : nullptr;
}

// Types whose data are items and not bytes. makeBytes refuses them, since a byte node under such a
// type would contradict its kind, and the decoder in unflatten rejects that pairing as well.
bool isStructuredType(DescType type) {
  return type == typeAEList || type == typeAERecord || type == typeAppleEvent;
}

// Fills in type and bytes only; key stays 0 and the kind stays the default Bytes. A null dataPtr
// is accepted with a size of 0 and gives empty data.
OSErr makeBytes(DescType typeCode, const void *dataPtr, Size dataSize, Entry &out) {
  if (dataSize < 0 || (dataPtr == nullptr && dataSize > 0)) {
    return paramErr;
  }
  if (isStructuredType(typeCode)) {
    return errAEWrongDataType;
  }
  out.type = typeCode;
  const auto *bytes = static_cast<const std::uint8_t *>(dataPtr);
  out.node.bytes.assign(bytes, bytes + dataSize);
  return noErr;
}

std::atomic<int> gNextReturnID{1};

// Relaxed order is enough, as the counter guards no other data and callers need only distinct
// increments. The counter runs past 16 bits and is folded back: 32767 gives 1 + 32766 % 32767 =
// 32767, and 32768 gives 1 + 32767 % 32767 = 1.
AEReturnID freshReturnID() {
  // Return IDs are positive 16-bit values; -1 and 0 have their own meaning.
  int id = gNextReturnID.fetch_add(1, std::memory_order_relaxed);
  return static_cast<AEReturnID>(1 + (id - 1) % 32767);
}

}  // namespace

const Node &nodeOf(const AEDesc &desc) {
  return desc.dataHandle == nullptr ? kEmptyNode : desc.dataHandle->node;
}

// Returns null where nodeOf would return the shared empty node, so that node cannot be changed
// through here.
Node *mutableNodeOf(AEDesc &desc) {
  return desc.dataHandle == nullptr ? nullptr : &desc.dataHandle->node;
}

// The old handle of out is dropped, not deleted, so out must own nothing on entry. Node is taken
// by value: callers move a tree they built, or pass an lvalue to have it copied.
void assign(AEDesc &out, DescType type, Node node) {
  out.descriptorType = type;
  out.dataHandle = nullptr;
  // An empty typeNull needs no storage. Other types get storage even for empty data, so a
  // zero-length text descriptor has a handle.
  if (type == typeNull && node.kind == Kind::Bytes && node.bytes.empty()) {
    return;
  }
  out.dataHandle = new OpaqueAEDataStorageType{std::move(node)};
}

// Linear search for the first match. The pointer leads into the vector and is invalid once entries
// are added or removed.
const Entry *find(const std::vector<Entry> &entries, AEKeyword key) {
  auto it =
      std::find_if(entries.begin(), entries.end(), [key](const Entry &e) { return e.key == key; });
  return it == entries.end() ? nullptr : &*it;
}

Entry *find(std::vector<Entry> &entries, AEKeyword key) {
  auto it =
      std::find_if(entries.begin(), entries.end(), [key](const Entry &e) { return e.key == key; });
  return it == entries.end() ? nullptr : &*it;
}

}  // namespace qz::ae

using namespace qz::ae;

extern "C" {

void AEInitializeDesc(AEDesc *desc) {
  if (desc != nullptr) {
    desc->descriptorType = typeNull;
    desc->dataHandle = nullptr;
  }
}

// If the arguments are refused, result is left as the null descriptor, so it can be disposed of on
// either path.
OSErr AECreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, AEDesc *result) {
  if (result == nullptr) {
    return paramErr;
  }
  AEInitializeDesc(result);
  return guarded([&] {
    Entry entry;
    if (OSErr err = makeBytes(typeCode, dataPtr, dataSize, entry); err != noErr) {
      return err;
    }
    assign(*result, entry.type, std::move(entry.node));
    // The lambda's return statements must agree on one type, hence the OSErr around noErr.
    return OSErr{noErr};
  });
}

// Deleting the storage frees the nested items too, as nodes hold their children by value.
// Resetting desc makes a second call on the same variable harmless, but a plain struct copy of
// desc shares the handle and must not be used or disposed of afterwards.
OSErr AEDisposeDesc(AEDesc *desc) {
  if (desc != nullptr) {
    delete desc->dataHandle;
    AEInitializeDesc(desc);
  }
  return noErr;
}

OSErr AEDuplicateDesc(const AEDesc *desc, AEDesc *result) {
  if (desc == nullptr || result == nullptr) {
    return errAENotAEDesc;
  }
  // Built in a local and stored last, so result is written on failure too and then has no handle
  // to free.
  AEDesc copy{typeNull, nullptr};
  OSErr err = guarded([&] {
    assign(copy, desc->descriptorType, nodeOf(*desc));
    return OSErr{noErr};
  });
  *result = copy;
  return err;
}

// Lists, records and events give 0, the same as empty data; AECountItems is the call for their
// size.
Size AEGetDescDataSize(const AEDesc *desc) {
  if (desc == nullptr) {
    return 0;
  }
  const Node &node = nodeOf(*desc);
  return node.kind == Kind::Bytes ? static_cast<Size>(node.bytes.size()) : 0;
}

// Copies at most maximumSize bytes and returns noErr even when the data are longer, without
// reporting the cut. AEGetDescDataSize gives the full length beforehand.
OSErr AEGetDescData(const AEDesc *desc, void *dataPtr, Size maximumSize) {
  if (desc == nullptr) {
    return errAENotAEDesc;
  }
  if (maximumSize < 0 || (dataPtr == nullptr && maximumSize > 0)) {
    return paramErr;
  }
  const Node &node = nodeOf(*desc);
  if (node.kind != Kind::Bytes) {
    return errAEWrongDataType;
  }
  const auto n = std::min(static_cast<std::size_t>(maximumSize), node.bytes.size());
  if (n > 0) {
    std::memcpy(dataPtr, node.bytes.data(), n);
  }
  return noErr;
}

// The result is cleared before desc is read, so the two must be different descriptors. The key 0
// in the temporary entry is unused by getEntry.
OSErr AECoerceDesc(const AEDesc *desc, DescType toType, AEDesc *result) {
  if (desc == nullptr || result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  return guarded([&] {
    return getEntry(Entry{0, desc->descriptorType, nodeOf(*desc)}, toType, result);
  });
}

OSErr AECoercePtr(DescType typeCode, const void *dataPtr, Size dataSize, DescType toType,
                  AEDesc *result) {
  if (result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  return guarded([&] {
    Entry entry;
    if (OSErr err = makeBytes(typeCode, dataPtr, dataSize, entry); err != noErr) {
      return err;
    }
    return getEntry(entry, toType, result);
  });
}

OSErr AECreateList(const void *factoringPtr, Size factoredSize, Boolean isRecord,
                   AEDescList *resultList) {
  if (resultList == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(resultList);
  // Factored lists, whose items share a common prefix, are not supported: anything but a null
  // pointer and a size of 0 is refused.
  if (factoringPtr != nullptr || factoredSize != 0) {
    return paramErr;
  }
  return guarded([&] {
    Node node;
    node.kind = isRecord ? Kind::Record : Kind::List;
    assign(*resultList, isRecord ? DescType{typeAERecord} : DescType{typeAEList}, std::move(node));
    return OSErr{noErr};
  });
}

// For an event this counts the parameters and leaves out the attributes. The null descriptor reads
// as an empty byte node and so gives errAEWrongDataType, not a count of 0.
OSErr AECountItems(const AEDescList *list, long *count) {
  if (list == nullptr || count == nullptr) {
    return errAENotAEDesc;
  }
  const Node &node = nodeOf(*list);
  if (node.kind == Kind::Bytes) {
    return errAEWrongDataType;
  }
  *count = static_cast<long>(node.items.size());
  return noErr;
}

// Indexes are 1-based. With 3 items, index 1 to 3 replaces that item, 0 or 4 appends, and 5 or a
// negative index is refused. Records and events are refused because their items need a key.
OSErr AEPutDesc(AEDescList *list, long index, const AEDesc *desc) {
  if (list == nullptr || desc == nullptr) {
    return errAENotAEDesc;
  }
  Node *node = mutableNodeOf(*list);
  if (node == nullptr || node->kind != Kind::List) {
    return errAEWrongDataType;
  }
  const auto count = static_cast<long>(node->items.size());
  if (index < 0 || index > count + 1) {
    return errAEIllegalIndex;
  }
  return guarded([&] {
    // The copy is finished before items is touched, so desc may even be the list itself.
    Entry entry = entryOf(0, *desc);
    if (index == 0 || index == count + 1) {
      node->items.push_back(std::move(entry));
    } else {
      node->items[static_cast<std::size_t>(index - 1)] = std::move(entry);
    }
    return OSErr{noErr};
  });
}

OSErr AEPutPtr(AEDescList *list, long index, DescType typeCode, const void *dataPtr,
               Size dataSize) {
  AEDesc item{typeNull, nullptr};
  // AECreateDesc initialises item even when it fails, and AEPutDesc stores a copy, so the
  // temporary is disposed of on both paths. Bad data are reported ahead of a bad list or index.
  OSErr err = AECreateDesc(typeCode, dataPtr, dataSize, &item);
  if (err == noErr) {
    err = AEPutDesc(list, index, &item);
  }
  AEDisposeDesc(&item);
  return err;
}

// Works on records and events too, with items in stored order. The index runs from 1 to the count,
// so 0 is an error here although AEPutDesc takes it as append. The result is cleared before list
// is read and must be a different descriptor.
OSErr AEGetNthDesc(const AEDescList *list, long index, DescType desiredType, AEKeyword *keyword,
                   AEDesc *result) {
  if (list == nullptr || result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  const Node &node = nodeOf(*list);
  if (node.kind == Kind::Bytes) {
    return errAEWrongDataType;
  }
  if (index < 1 || index > static_cast<long>(node.items.size())) {
    return errAEIllegalIndex;
  }
  const Entry &entry = node.items[static_cast<std::size_t>(index - 1)];
  OSErr err = guarded([&] { return getEntry(entry, desiredType, result); });
  // List entries are stored with key 0, so keyDirectObject is reported for them in place of the
  // stored key. The keyword is left untouched on failure.
  if (err == noErr && keyword != nullptr) {
    *keyword = node.kind == Kind::List ? AEKeyword{keyDirectObject} : entry.key;
  }
  return err;
}

OSErr AEDeleteItem(AEDescList *list, long index) {
  Node *node = list == nullptr ? nullptr : mutableNodeOf(*list);
  if (node == nullptr || node->kind == Kind::Bytes) {
    return list == nullptr ? errAENotAEDesc : errAEWrongDataType;
  }
  if (index < 1 || index > static_cast<long>(node->items.size())) {
    return errAEIllegalIndex;
  }
  // Later items move down by one: after deleting item 2 of 3, the old item 3 is item 2. A loop
  // that deletes several items should run from the last index to the first.
  node->items.erase(node->items.begin() + (index - 1));
  return noErr;
}

OSErr AEPutKeyDesc(AERecord *record, AEKeyword keyword, const AEDesc *desc) {
  if (record == nullptr || desc == nullptr) {
    return errAENotAEDesc;
  }
  std::vector<Entry> *items = keyedItems(record);
  if (items == nullptr) {
    return errAEWrongDataType;
  }
  return guarded([&] {
    putKeyed(*items, entryOf(keyword, *desc));
    return OSErr{noErr};
  });
}

OSErr AEPutKeyPtr(AERecord *record, AEKeyword keyword, DescType typeCode, const void *dataPtr,
                  Size dataSize) {
  AEDesc item{typeNull, nullptr};
  OSErr err = AECreateDesc(typeCode, dataPtr, dataSize, &item);
  if (err == noErr) {
    err = AEPutKeyDesc(record, keyword, &item);
  }
  AEDisposeDesc(&item);
  return err;
}

OSErr AEGetKeyDesc(const AERecord *record, AEKeyword keyword, DescType desiredType,
                   AEDesc *result) {
  if (record == nullptr || result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  const std::vector<Entry> *items = keyedItems(record);
  if (items == nullptr) {
    return errAEWrongDataType;
  }
  const Entry *entry = find(*items, keyword);
  if (entry == nullptr) {
    return errAEDescNotFound;
  }
  // A failed conversion returns the error from coerce, so errAEDescNotFound means only that the
  // key is absent.
  return guarded([&] { return getEntry(*entry, desiredType, result); });
}

OSErr AEGetKeyPtr(const AERecord *record, AEKeyword keyword, DescType desiredType,
                  DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize) {
  if (record == nullptr) {
    return errAENotAEDesc;
  }
  const std::vector<Entry> *items = keyedItems(record);
  if (items == nullptr) {
    return errAEWrongDataType;
  }
  const Entry *entry = find(*items, keyword);
  if (entry == nullptr) {
    return errAEDescNotFound;
  }
  return guarded(
      [&] { return getEntryPtr(*entry, desiredType, typeCode, dataPtr, maximumSize, actualSize); });
}

OSErr AEDeleteKeyDesc(AERecord *record, AEKeyword keyword) {
  if (record == nullptr) {
    return errAENotAEDesc;
  }
  std::vector<Entry> *items = keyedItems(record);
  if (items == nullptr) {
    return errAEWrongDataType;
  }
  // Searches directly because erase needs an iterator, while find returns a pointer. One erase is
  // enough, as putKeyed does not add a key twice.
  auto it = std::find_if(items->begin(), items->end(),
                         [keyword](const Entry &e) { return e.key == keyword; });
  if (it == items->end()) {
    return errAEDescNotFound;
  }
  items->erase(it);
  return noErr;
}

// Class, ID, address, return ID and transaction ID are stored as attributes; the new event has no
// parameters. The attributes are appended without a search because the vector starts empty.
OSErr AECreateAppleEvent(AEEventClass eventClass, AEEventID eventID, const AEAddressDesc *target,
                         AEReturnID returnID, AETransactionID transactionID, AppleEvent *result) {
  if (result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  return guarded([&] {
    Node node;
    node.kind = Kind::Event;
    // Class and ID are stored as plain bytes in machine order. unflatten refuses an event in which
    // either is missing or not 4 bytes long.
    node.attributes.push_back(
        Entry{keyEventClassAttr, typeType, Node{Kind::Bytes, bytesOf(eventClass), {}, {}}});
    node.attributes.push_back(
        Entry{keyEventIDAttr, typeType, Node{Kind::Bytes, bytesOf(eventID), {}, {}}});
    // A null target leaves the address attribute out, so a later get for it gives
    // errAEDescNotFound.
    if (target != nullptr) {
      node.attributes.push_back(entryOf(keyAddressAttr, *target));
    }
    // Only kAutoGenerateReturnID draws a new number; other values are stored as given.
    const AEReturnID id = returnID == kAutoGenerateReturnID ? freshReturnID() : returnID;
    node.attributes.push_back(
        Entry{keyReturnIDAttr, typeSInt16, Node{Kind::Bytes, bytesOf(id), {}, {}}});
    node.attributes.push_back(
        Entry{keyTransactionIDAttr, typeSInt32, Node{Kind::Bytes, bytesOf(transactionID), {}, {}}});
    assign(*result, typeAppleEvent, std::move(node));
    return OSErr{noErr};
  });
}

OSErr AEPutParamPtr(AppleEvent *event, AEKeyword keyword, DescType typeCode, const void *dataPtr,
                    Size dataSize) {
  if (event == nullptr) {
    return errAENotAEDesc;
  }
  // AEPutKeyPtr would accept a record as well, so the kind is checked here to limit the call to
  // events.
  if (eventNode(event) == nullptr) {
    return errAENotAppleEvent;
  }
  return AEPutKeyPtr(event, keyword, typeCode, dataPtr, dataSize);
}

OSErr AEPutParamDesc(AppleEvent *event, AEKeyword keyword, const AEDesc *desc) {
  if (event == nullptr) {
    return errAENotAEDesc;
  }
  if (eventNode(event) == nullptr) {
    return errAENotAppleEvent;
  }
  return AEPutKeyDesc(event, keyword, desc);
}

OSErr AEGetParamPtr(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                    DescType *actualType, void *dataPtr, Size maximumSize, Size *actualSize) {
  if (event == nullptr) {
    return errAENotAEDesc;
  }
  if (eventNode(event) == nullptr) {
    return errAENotAppleEvent;
  }
  return AEGetKeyPtr(event, keyword, desiredType, actualType, dataPtr, maximumSize, actualSize);
}

OSErr AEGetParamDesc(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                     AEDesc *result) {
  if (event == nullptr || result == nullptr) {
    return errAENotAEDesc;
  }
  if (eventNode(event) == nullptr) {
    // AEGetKeyDesc clears the result on the normal path; this early return has to do it itself, so
    // the caller can still dispose of it.
    AEInitializeDesc(result);
    return errAENotAppleEvent;
  }
  return AEGetKeyDesc(event, keyword, desiredType, result);
}

OSErr AEDeleteParam(AppleEvent *event, AEKeyword keyword) {
  if (event == nullptr) {
    return errAENotAEDesc;
  }
  if (eventNode(event) == nullptr) {
    return errAENotAppleEvent;
  }
  return AEDeleteKeyDesc(event, keyword);
}

// Cannot forward to AEPutKeyDesc, which writes to the parameters. The two vectors are independent,
// so one keyword may exist in both. A replacement for the class or ID must remain 4 bytes of plain
// data, or the flattened event will not decode.
OSErr AEPutAttributeDesc(AppleEvent *event, AEKeyword keyword, const AEDesc *desc) {
  if (event == nullptr || desc == nullptr) {
    return errAENotAEDesc;
  }
  Node *node = eventNode(event);
  if (node == nullptr) {
    return errAENotAppleEvent;
  }
  return guarded([&] {
    putKeyed(node->attributes, entryOf(keyword, *desc));
    return OSErr{noErr};
  });
}

OSErr AEPutAttributePtr(AppleEvent *event, AEKeyword keyword, DescType typeCode,
                        const void *dataPtr, Size dataSize) {
  AEDesc item{typeNull, nullptr};
  OSErr err = AECreateDesc(typeCode, dataPtr, dataSize, &item);
  if (err == noErr) {
    err = AEPutAttributeDesc(event, keyword, &item);
  }
  AEDisposeDesc(&item);
  return err;
}

OSErr AEGetAttributePtr(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                        DescType *actualType, void *dataPtr, Size maximumSize, Size *actualSize) {
  if (event == nullptr) {
    return errAENotAEDesc;
  }
  const Node *node = eventNode(event);
  if (node == nullptr) {
    return errAENotAppleEvent;
  }
  const Entry *entry = find(node->attributes, keyword);
  if (entry == nullptr) {
    return errAEDescNotFound;
  }
  // The conversion allocates and may throw, so it runs inside guarded; the lookup before it does
  // not allocate.
  return guarded([&] {
    return getEntryPtr(*entry, desiredType, actualType, dataPtr, maximumSize, actualSize);
  });
}

OSErr AEGetAttributeDesc(const AppleEvent *event, AEKeyword keyword, DescType desiredType,
                         AEDesc *result) {
  if (event == nullptr || result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  const Node *node = eventNode(event);
  if (node == nullptr) {
    return errAENotAppleEvent;
  }
  const Entry *entry = find(node->attributes, keyword);
  if (entry == nullptr) {
    return errAEDescNotFound;
  }
  // The entry is read in place and converted into new storage, so the result outlives the event
  // and later changes to it do not reach the attribute.
  return guarded([&] { return getEntry(*entry, desiredType, result); });
}

}  // extern "C"
