// Conversions between descriptor types: text among the text types a peer
// may send, integers among the integer types, codes among the code types,
// and records to other record types.
#include "carbon/AEDesc_p.h"
#include "carbon/AEObjects.h"

#include <cstring>
#include <limits>
#include <unicode/ustring.h>

namespace qz::ae {

namespace {

bool isTextType(DescType type) {
  return type == typeUnicodeText || type == typeUTF8Text || type == typeChar;
}

bool isIntegerType(DescType type) {
  return type == typeSInt16 || type == typeSInt32 || type == typeUInt32 || type == typeSInt64 ||
         type == typeBoolean;
}

// typeApplSignature is left out, so a signature converts only to its own type, although
// isPlainDataType counts it as plain data.
bool isCodeType(DescType type) {
  return type == typeType || type == typeEnumerated || type == typeKeyword;
}

// Measures the text without storing it. With no room for output, ICU reports a buffer overflow for
// well-formed text, so that status counts as valid here, while ill-formed bytes give a different
// failure.
bool validUTF8(const std::vector<std::uint8_t> &bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, reinterpret_cast<const char *>(bytes.data()),
                static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status) ||
         status == U_STRING_NOT_TERMINATED_WARNING;
}

// UTF-8 to UTF-16 units in the machine's order; false for ill-formed text.
bool utf8ToUnits(const std::vector<std::uint8_t> &in, std::vector<std::uint8_t> &out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  // A UTF-8 byte yields at most one two-byte unit, so with half the int32_t range as the limit,
  // the output's byte count fits in int32_t too.
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) {
    return false;
  }
  const auto *src = reinterpret_cast<const char *>(in.data());
  const auto srcLength = static_cast<int32_t>(in.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, src, srcLength, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return false;
  }
  std::vector<UChar> buffer(static_cast<std::size_t>(units));
  // The measuring call normally leaves an overflow status, and ICU functions return at once when
  // handed a failure, so without this reset nothing would be converted.
  status = U_ZERO_ERROR;
  u_strFromUTF8(buffer.data(), units, &units, src, srcLength, &status);
  if (U_FAILURE(status)) {
    return false;
  }
  out.resize(buffer.size() * sizeof(UChar));
  std::memcpy(out.data(), buffer.data(), out.size());
  return true;
}

// UTF-16 units to UTF-8; an odd last byte is ignored, unpaired surrogates
// are refused.
bool unitsToUTF8(const std::vector<std::uint8_t> &in, std::vector<std::uint8_t> &out) {
  // The division rounds down: 5 bytes give 2 units, and a single byte gives none, which succeeds
  // as empty text.
  std::vector<UChar> units(in.size() / sizeof(UChar));
  if (units.empty()) {
    out.clear();
    return true;
  }
  // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for two units),
  // so the measured length cannot overflow int32_t.
  if (units.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
    return false;
  }
  std::memcpy(units.data(), in.data(), units.size() * sizeof(UChar));
  const auto srcLength = static_cast<int32_t>(units.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, units.data(), srcLength, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return false;
  }
  out.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strToUTF8(reinterpret_cast<char *>(out.data()), length, &length, units.data(), srcLength,
              &status);
  return U_SUCCESS(status);
}

bool readInteger(DescType type, const std::vector<std::uint8_t> &bytes, SInt64 &value) {
  switch (type) {
  case typeSInt16:
    if (auto v = valueOf<SInt16>(bytes)) {
      value = *v;
      return true;
    }
    return false;
  case typeSInt32:
    if (auto v = valueOf<SInt32>(bytes)) {
      value = *v;
      return true;
    }
    return false;
  case typeUInt32:
    if (auto v = valueOf<UInt32>(bytes)) {
      value = *v;
      return true;
    }
    return false;
  case typeSInt64:
    if (auto v = valueOf<SInt64>(bytes)) {
      value = *v;
      return true;
    }
    return false;
  case typeBoolean:
    // A Boolean is one byte holding 0 or 1; a byte of 2 is refused, not read as true.
    if (auto v = valueOf<UInt8>(bytes); v && *v <= 1) {
      value = *v;
      return true;
    }
    return false;
  default:
    return false;
  }
}

// The lower bound is compared signed and the upper one unsigned, the latter only for positive
// values, so a negative number is never turned into a huge one. For SInt16, -32768 passes and
// 70000 fails against 32767; out is untouched on failure.
template <typename T> bool writeIfInRange(SInt64 value, std::vector<std::uint8_t> &out) {
  if (value < static_cast<SInt64>(std::numeric_limits<T>::min()) ||
      (value > 0 &&
       static_cast<UInt64>(value) > static_cast<UInt64>(std::numeric_limits<T>::max()))) {
    return false;
  }
  out = bytesOf(static_cast<T>(value));
  return true;
}

bool writeInteger(DescType type, SInt64 value, std::vector<std::uint8_t> &out) {
  switch (type) {
  case typeSInt16:
    return writeIfInRange<SInt16>(value, out);
  case typeSInt32:
    return writeIfInRange<SInt32>(value, out);
  case typeUInt32:
    return value >= 0 && writeIfInRange<UInt32>(value, out);
  case typeSInt64:
    out = bytesOf(value);
    return true;
  case typeBoolean:
    if (value != 0 && value != 1) {
      return false;
    }
    out = bytesOf(static_cast<UInt8>(value));
    return true;
  default:
    return false;
  }
}

bool coerceText(DescType from, const std::vector<std::uint8_t> &in, DescType to,
                std::vector<std::uint8_t> &out) {
  // coerce has already handled equal types, so the target here is one of the two UTF-8 forms.
  if (from == typeUnicodeText) {
    return unitsToUTF8(in, out);
  }
  if (to == typeUnicodeText) {
    return utf8ToUnits(in, out);
  }
  // Between the two UTF-8 forms: only well-formed text passes.
  if (!validUTF8(in)) {
    return false;
  }
  out = in;
  return true;
}

}  // namespace

// Decides which types a record may not be relabelled as. typeAERecord is absent because records
// may convert to it; lists and events are present because a record's items do not make either.
bool isPlainDataType(DescType type) {
  return isTextType(type) || isIntegerType(type) || isCodeType(type) || type == typeNull ||
         type == typeApplSignature || type == typeAEList || type == typeAppleEvent;
}

OSErr coerce(DescType type, const Node &node, DescType toType, DescType &outType, Node &out) {
  // Runs before the other checks, so a node of whatever kind can be copied as its own type. The
  // content is not checked: ill-formed text passes here, too.
  if (toType == typeWildCard || toType == type) {
    outType = type;
    out = node;
    return noErr;
  }
  // Only the type code changes; the items are copied as they are.
  if (node.kind == Kind::Record) {
    if (isPlainDataType(toType)) {
      return errAECoercionFail;
    }
    outType = toType;
    out = node;
    return noErr;
  }
  if (node.kind != Kind::Bytes) {
    return errAECoercionFail;
  }
  // Built apart from out, so a conversion that fails halfway leaves both outType and out as they
  // were.
  Node result;
  bool ok = false;
  if (isTextType(type) && isTextType(toType)) {
    ok = coerceText(type, node.bytes, toType, result.bytes);
  } else if (isIntegerType(type) && isIntegerType(toType)) {
    SInt64 value = 0;
    // SInt64 is the common middle form, as it holds the values of all the integer types. A
    // typeSInt32 of 1 becomes a Boolean, while 2 is read but then refused by writeInteger.
    ok = readInteger(type, node.bytes, value) && writeInteger(toType, value, result.bytes);
  } else if (isCodeType(type) && isCodeType(toType)) {
    ok = node.bytes.size() == 4;
    result.bytes = node.bytes;
  }
  if (!ok) {
    return errAECoercionFail;
  }
  outType = toType;
  out = std::move(result);
  return noErr;
}

}  // namespace qz::ae
