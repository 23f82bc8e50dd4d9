// Byte buffers and points in time.
#include "CFData.h"

#include "CFDate.h"
#include "CFObject_p.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

// Copies bytes or stores a time in small objects derived from qz::cf::Object, whose virtual
// methods supply type, equality, hash and text. The C functions create these objects and read them
// back; a null reference reads as length 0, a null pointer or time 0.0. Both equal methods cast
// the other object unchecked, so its type must already be known to match.
struct __QZData final : qz::cf::Object {
  CFTypeID typeID() const override { return qz::cf::kDataTypeID; }
  bool equal(const Object &other) const override {
    return bytes == static_cast<const __QZData &>(other).bytes;
  }
  CFHashCode hash() const override {
    // Each byte is xored in before the multiplication, so the order of bytes counts. The product
    // wraps modulo 2^64.
    uint64_t hash = 14695981039346656037ULL;
    for (UInt8 byte : bytes) {
      hash = (hash ^ byte) * 1099511628211ULL;
    }
    return static_cast<CFHashCode>(hash);
  }
  void appendDescription(qz::cf::UString &out) const override {
    static const char digits[] = "0123456789abcdef";
    out.push_back('<');
    for (UInt8 byte : bytes) {
      out.push_back(static_cast<UniChar>(digits[byte >> 4]));
      out.push_back(static_cast<UniChar>(digits[byte & 0xF]));
    }
    out.push_back('>');
  }
  std::vector<UInt8> bytes;
};

struct __QZDate final : qz::cf::Object {
  explicit __QZDate(CFAbsoluteTime time) : at(time) {}
  CFTypeID typeID() const override { return qz::cf::kDateTypeID; }
  bool equal(const Object &other) const override {
    return at == static_cast<const __QZDate &>(other).at;
  }
  CFHashCode hash() const override { return static_cast<CFHashCode>(static_cast<int64_t>(at)); }
  // "2001-01-01 00:00:00 +0000", in UTC.
  void appendDescription(qz::cf::UString &out) const override {
    // Seconds between 1970-01-01 and 2001-01-01.
    constexpr double kEpochOffset = 978307200.0;
    // Rounding down, not toward zero, keeps times before 1970 in their own second: -0.5 becomes
    // -1, which is 23:59:59 of the day before.
    const double unixTime = std::floor(at + kEpochOffset);
    char text[64] = "(invalid date)";
    // Checked before the cast, because converting NaN, infinity or a too large double to time_t is
    // undefined. Such times keep the text set above.
    if (std::isfinite(unixTime) && std::fabs(unixTime) < 1e15) {
      const auto seconds = static_cast<time_t>(unixTime);
      struct tm parts;
      if (gmtime_r(&seconds, &parts) != nullptr) {
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
      }
    }
    qz::cf::appendASCII(out, text);
  }
  const CFAbsoluteTime at;
};

CFTypeID CFDataGetTypeID(void) {
  return qz::cf::kDataTypeID;
}

CFDataRef CFDataCreate(CFAllocatorRef /*alloc*/, const UInt8 *bytes, CFIndex length) {
  if (length < 0 || (bytes == nullptr && length != 0)) {
    return nullptr;
  }
  auto *data = new __QZData;
  if (length != 0) {
    data->bytes.assign(bytes, bytes + length);
  }
  return data;
}

CFIndex CFDataGetLength(CFDataRef data) {
  return data == nullptr ? 0 : static_cast<CFIndex>(data->bytes.size());
}

const UInt8 *CFDataGetBytePtr(CFDataRef data) {
  // For empty data this may be null, so go by the length.
  return data == nullptr ? nullptr : data->bytes.data();
}

CFTypeID CFDateGetTypeID(void) {
  return qz::cf::kDateTypeID;
}

CFDateRef CFDateCreate(CFAllocatorRef /*alloc*/, CFAbsoluteTime at) {
  return new __QZDate(at);
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
  return date == nullptr ? 0.0 : date->at;
}
