// The flattened form of a descriptor, in which events and replies travel.
//
//   flattened := "QZAE" version:u8 desc
//   desc      := type:u32 kind:u8 body
//   body      := bytes:   length:u32 byte*length
//              | list:    count:u32 desc*count
//              | record:  count:u32 (key:u32 desc)*count
//              | event:   count:u32 (key:u32 desc)*count     attributes
//                         count:u32 (key:u32 desc)*count     parameters
//
// Integers of the encoding are little-endian; the data of a plain descriptor
// are its bytes as they stand. The decoder trusts nothing: every count and
// length is checked against what is left, nesting is bounded, a type must
// fit its kind, keys are unique, an event has 4-byte class and ID
// attributes, and nothing may follow the descriptor.
#include "carbon/AEDesc_p.h"

#include <cstring>

namespace qz::ae {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'Z', 'A', 'E'};
constexpr std::uint8_t kVersion = 1;
// The smallest encoded descriptor: type, kind and an empty length.
constexpr std::size_t kMinDesc = 4 + 1 + 4;

class Writer {
public:
  explicit Writer(std::vector<std::uint8_t> &out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  void raw(const std::vector<std::uint8_t> &bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  bool desc(DescType type, const Node &node, int depth) {
    if (depth > kQZAEMaxFlattenedDepth) {
      return false;
    }
    u32(type);
    u8(static_cast<std::uint8_t>(node.kind));
    switch (node.kind) {
    case Kind::Bytes:
      if (node.bytes.size() > UINT32_MAX) {
        return false;
      }
      u32(static_cast<std::uint32_t>(node.bytes.size()));
      raw(node.bytes);
      return true;
    case Kind::List:
      return entries(node.items, false, depth);
    case Kind::Record:
      return entries(node.items, true, depth);
    case Kind::Event:
      return entries(node.attributes, true, depth) && entries(node.items, true, depth);
    }
    return false;
  }

private:
  bool entries(const std::vector<Entry> &items, bool keyed, int depth) {
    if (items.size() > UINT32_MAX) {
      return false;
    }
    u32(static_cast<std::uint32_t>(items.size()));
    for (const Entry &entry : items) {
      if (keyed) {
        u32(entry.key);
      }
      if (!desc(entry.type, entry.node, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::uint8_t> &out_;
};

class Reader {
public:
  Reader(const std::uint8_t *data, std::size_t size) : data_(data), left_(size) {}

  std::size_t left() const { return left_; }

  bool u8(std::uint8_t &v) {
    if (left_ < 1) {
      return false;
    }
    v = *data_;
    advance(1);
    return true;
  }
  bool u32(std::uint32_t &v) {
    if (left_ < 4) {
      return false;
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= static_cast<std::uint32_t>(data_[i]) << (8 * i);
    }
    advance(4);
    return true;
  }
  bool raw(std::size_t n, std::vector<std::uint8_t> &out) {
    if (left_ < n) {
      return false;
    }
    out.assign(data_, data_ + n);
    advance(n);
    return true;
  }

  bool desc(DescType &type, Node &node, int depth) {
    if (depth > kQZAEMaxFlattenedDepth) {
      return false;
    }
    std::uint8_t kind = 0;
    if (!u32(type) || !u8(kind) || kind > static_cast<std::uint8_t>(Kind::Event)) {
      return false;
    }
    node.kind = static_cast<Kind>(kind);
    if (!typeFitsKind(type, node.kind)) {
      return false;
    }
    switch (node.kind) {
    case Kind::Bytes: {
      std::uint32_t length = 0;
      if (!u32(length) || !raw(length, node.bytes)) {
        return false;
      }
      // The null descriptor holds nothing.
      return type != typeNull || node.bytes.empty();
    }
    case Kind::List:
      return entries(node.items, false, depth);
    case Kind::Record:
      return entries(node.items, true, depth);
    case Kind::Event:
      return entries(node.attributes, true, depth) && entries(node.items, true, depth) &&
             hasCode(node.attributes, keyEventClassAttr) &&
             hasCode(node.attributes, keyEventIDAttr);
    }
    return false;
  }

private:
  void advance(std::size_t n) {
    data_ += n;
    left_ -= n;
  }

  static bool typeFitsKind(DescType type, Kind kind) {
    switch (kind) {
    case Kind::Bytes:
      return type != typeAEList && type != typeAERecord && type != typeAppleEvent;
    case Kind::List:
      return type == typeAEList;
    case Kind::Record:
      return type != typeAEList && type != typeAppleEvent && type != typeNull;
    case Kind::Event:
      return type == typeAppleEvent;
    }
    return false;
  }

  static bool hasCode(const std::vector<Entry> &entries, AEKeyword key) {
    const Entry *entry = find(entries, key);
    return entry != nullptr && entry->node.kind == Kind::Bytes && entry->node.bytes.size() == 4;
  }

  bool entries(std::vector<Entry> &items, bool keyed, int depth) {
    std::uint32_t count = 0;
    if (!u32(count)) {
      return false;
    }
    // Each entry takes at least this many bytes, so a count beyond what is
    // left is refused before anything is allocated for it.
    const std::size_t minEntry = kMinDesc + (keyed ? 4 : 0);
    if (count > left_ / minEntry) {
      return false;
    }
    items.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      Entry entry;
      if (keyed && !u32(entry.key)) {
        return false;
      }
      if (!desc(entry.type, entry.node, depth + 1)) {
        return false;
      }
      if (keyed && find(items, entry.key) != nullptr) {
        return false;
      }
      items.push_back(std::move(entry));
    }
    return true;
  }

  const std::uint8_t *data_;
  std::size_t left_;
};

}  // namespace

OSErr flatten(DescType type, const Node &node, std::vector<std::uint8_t> &out) {
  // Built whole in one step: g++ 12 misreads an insert into a just-cleared
  // vector as an out-of-bounds move.
  out.assign(std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  Writer writer(out);
  if (!writer.desc(type, node, 1)) {
    out.clear();
    return errAECorruptData;
  }
  return noErr;
}

OSErr unflatten(const std::uint8_t *data, std::size_t size, DescType &type, Node &node) {
  if (data == nullptr || size < sizeof(kMagic) + 1 ||
      std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
    return errAECorruptData;
  }
  if (data[sizeof(kMagic)] != kVersion) {
    return data[sizeof(kMagic)] > kVersion ? errAENewerVersion : errAECorruptData;
  }
  Reader reader(data + sizeof(kMagic) + 1, size - sizeof(kMagic) - 1);
  Node decoded;
  DescType decodedType = typeNull;
  if (!reader.desc(decodedType, decoded, 1) || reader.left() != 0) {
    return errAECorruptData;
  }
  type = decodedType;
  node = std::move(decoded);
  return noErr;
}

}  // namespace qz::ae

using namespace qz::ae;

extern "C" {

Size AESizeOfFlattenedDesc(const AEDesc *desc) {
  if (desc == nullptr) {
    return 0;
  }
  std::vector<std::uint8_t> out;
  Size size = 0;
  guarded([&] {
    if (flatten(desc->descriptorType, nodeOf(*desc), out) == noErr) {
      size = static_cast<Size>(out.size());
    }
    return OSErr{noErr};
  });
  return size;
}

OSStatus AEFlattenDesc(const AEDesc *desc, Ptr buffer, Size bufferSize, Size *actualSize) {
  if (desc == nullptr) {
    return errAENotAEDesc;
  }
  if (bufferSize < 0 || (buffer == nullptr && bufferSize > 0)) {
    return paramErr;
  }
  return guarded([&] {
    std::vector<std::uint8_t> out;
    if (OSErr err = flatten(desc->descriptorType, nodeOf(*desc), out); err != noErr) {
      return err;
    }
    if (actualSize != nullptr) {
      *actualSize = static_cast<Size>(out.size());
    }
    if (out.size() > static_cast<std::size_t>(bufferSize)) {
      return OSErr{errAEBufferTooSmall};
    }
    std::memcpy(buffer, out.data(), out.size());
    return OSErr{noErr};
  });
}

OSStatus QZAEUnflattenDesc(const void *buffer, Size size, AEDesc *result) {
  if (result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  if (size < 0 || (buffer == nullptr && size > 0)) {
    return paramErr;
  }
  return guarded([&] {
    DescType type = typeNull;
    Node node;
    if (OSErr err = unflatten(static_cast<const std::uint8_t *>(buffer),
                              static_cast<std::size_t>(size), type, node);
        err != noErr) {
      return err;
    }
    assign(*result, type, std::move(node));
    return OSErr{noErr};
  });
}

}  // extern "C"
