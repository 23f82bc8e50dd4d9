// The storage behind AEDesc.dataHandle, shared by the descriptor, coercion,
// flattening, building and sending code. Internal to the platform layer.
//
// A descriptor's data are a Node: plain bytes, or items (a list's elements,
// a record's or an event's parameters, each with its keyword) and, for an
// event, its attributes. Nodes are values: copying one copies the tree.
#pragma once

#include "carbon/AEDataModel.h"

#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace qz::ae {

enum class Kind : std::uint8_t { Bytes = 0, List = 1, Record = 2, Event = 3 };

struct Entry;

struct Node {
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;
  std::vector<Entry> items;
  std::vector<Entry> attributes;
};

struct Entry {
  AEKeyword key = 0;
  DescType type = typeNull;
  Node node;
};

// The node of a descriptor (an empty byte node for the null descriptor).
const Node &nodeOf(const AEDesc &desc);
// The node of a descriptor that is to be changed; null for the null
// descriptor, which has none.
Node *mutableNodeOf(AEDesc &desc);

// Makes *out a descriptor of type holding node (the null descriptor when
// type is typeNull and node holds nothing). May throw std::bad_alloc.
void assign(AEDesc &out, DescType type, Node node);

// The entry of key in entries, or null.
const Entry *find(const std::vector<Entry> &entries, AEKeyword key);
Entry *find(std::vector<Entry> &entries, AEKeyword key);

// Whether a descriptor type names plain data that a record cannot become.
bool isPlainDataType(DescType type);

// Converts (type, node) to toType into (outType, out): noErr, or
// errAECoercionFail. May throw std::bad_alloc.
OSErr coerce(DescType type, const Node &node, DescType toType, DescType &outType, Node &out);

// Runs body, turning an exhausted heap into memFullErr: nothing throws out
// of the C functions.
template <typename Body> OSErr guarded(Body &&body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc &) {
    return memFullErr;
  } catch (...) {
    return memFullErr;
  }
}

// Integers in descriptor data, in the machine's byte order.
template <typename T> std::vector<std::uint8_t> bytesOf(T value) {
  std::vector<std::uint8_t> out(sizeof(T));
  __builtin_memcpy(out.data(), &value, sizeof(T));
  return out;
}
template <typename T> std::optional<T> valueOf(const std::vector<std::uint8_t> &bytes) {
  if (bytes.size() != sizeof(T)) {
    return std::nullopt;
  }
  T value;
  __builtin_memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// The flattened form of (type, node), and back (see AEFlatten.cpp).
// flatten fails (errAECorruptData) for trees deeper than the decoder takes.
OSErr flatten(DescType type, const Node &node, std::vector<std::uint8_t> &out);
OSErr unflatten(const std::uint8_t *data, std::size_t size, DescType &type, Node &node);

}  // namespace qz::ae

struct OpaqueAEDataStorageType {
  qz::ae::Node node;
};
