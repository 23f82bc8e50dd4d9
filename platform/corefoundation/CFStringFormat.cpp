// Strings from formats: "%@" for objects, "%%", and the printf conversions
// for C arguments. The text an argument brings in is copied as it is, never
// read as a format.
#include "CFString_p.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

using qz::cf::UString;

namespace {

// Turns a format and its C arguments into a string in one pass over UTF-16 units. The main loop
// copies plain runs and calls convert at each percent sign; convert parses the conversion into a
// Spec, reads its arguments and appends the result. Text and objects are padded here, while
// numbers and pointers go through snprintf with a format rebuilt from the Spec. The position and
// the argument list are passed by reference, so each step continues where the last one stopped.
// One failed conversion makes the whole result null.
constexpr long kMaxWidth = 1 << 20;

// One parsed conversion. Width and precision are -1 when not given, which keeps an absent
// precision apart from an explicit 0.
struct Spec {
  std::string flags;
  long width = -1;
  long precision = -1;
  std::string length;
  char conversion = 0;
};

// Appends text, padded with spaces to the width (on the right for '-').
void appendPadded(UString &out, const UString &text, const Spec &spec) {
  // Precision cuts before the width pads, both counted in UTF-16 units: "%-6.3s" with "abcdef"
  // gives "abc" and three spaces.
  UString body = text;
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < body.size()) {
    body.resize(static_cast<size_t>(spec.precision));
  }
  const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  const size_t padding = width > body.size() ? width - body.size() : 0;
  const bool left = spec.flags.find('-') != std::string::npos;
  if (!left) {
    out.append(padding, ' ');
  }
  out += body;
  if (left) {
    out.append(padding, ' ');
  }
}

// Spells the parsed pieces back in printf order: flags "-", width 8, precision 2, length "l" and
// 'd' give "%-8.2ld".
std::string printfSpec(const Spec &spec) {
  std::string text = "%" + spec.flags;
  char number[32];
  if (spec.width >= 0) {
    snprintf(number, sizeof number, "%ld", spec.width);
    text += number;
  }
  if (spec.precision >= 0) {
    snprintf(number, sizeof number, ".%ld", spec.precision);
    text += number;
  }
  text += spec.length;
  text += spec.conversion;
  return text;
}

// The conversion handed to snprintf is built by this file from checked pieces only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T> bool appendPrintf(UString &out, const Spec &spec, T value) {
  const std::string format = printfSpec(spec);
  // The first call only measures; the second writes into a buffer with one more char for the
  // terminator, which the resize then drops.
  const int needed = snprintf(nullptr, 0, format.c_str(), value);
  if (needed < 0) {
    return false;
  }
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  snprintf(text.data(), text.size(), format.c_str(), value);
  text.resize(static_cast<size_t>(needed));
  qz::cf::appendASCII(out, text.c_str());
  return true;
}
#pragma GCC diagnostic pop

bool parseNumber(const UString &format, size_t &i, long &value) {
  value = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    value = value * 10 + (format[i] - '0');
    // Checked after each digit, so value cannot overflow however long the digit run is: 1048576
    // passes, 1048577 fails.
    if (value > kMaxWidth) {
      return false;
    }
    ++i;
  }
  return true;
}

bool isIn(UniChar unit, const char *set) {
  // strchr also finds the terminator, so a zero unit must be ruled out; the ASCII test keeps the
  // cast to char from changing the unit.
  return unit < 0x80 && unit != 0 && strchr(set, static_cast<char>(unit)) != nullptr;
}

bool appendSigned(UString &out, Spec spec, va_list &args) {
  const std::string &length = spec.length;
  // Arguments shorter than int arrive promoted to int. The length stays in the spec, so snprintf
  // narrows the value: 300 with "%hhd" prints 44.
  if (length.empty() || length == "h" || length == "hh") {
    return appendPrintf(out, spec, va_arg(args, int));
  }
  if (length == "l" || length == "z" || length == "t") {
    // The length is rewritten to match the type read from the list, as snprintf needs the two to
    // agree.
    spec.length = "l";
    return appendPrintf(out, spec, va_arg(args, long));
  }
  if (length == "j") {
    return appendPrintf(out, spec, va_arg(args, intmax_t));
  }
  spec.length = "ll";
  return appendPrintf(out, spec, va_arg(args, long long));
}

bool appendUnsigned(UString &out, Spec spec, va_list &args) {
  const std::string &length = spec.length;
  if (length.empty() || length == "h" || length == "hh") {
    return appendPrintf(out, spec, va_arg(args, unsigned int));
  }
  if (length == "l" || length == "z" || length == "t") {
    spec.length = "l";
    return appendPrintf(out, spec, va_arg(args, unsigned long));
  }
  if (length == "j") {
    return appendPrintf(out, spec, va_arg(args, uintmax_t));
  }
  spec.length = "ll";
  return appendPrintf(out, spec, va_arg(args, unsigned long long));
}

// One conversion, format[i] being the unit after '%'. False for an unknown
// conversion or an argument whose text is ill-formed.
bool convert(UString &out, const UString &format, size_t &i, va_list &args) {
  Spec spec;
  while (i < format.size() && isIn(format[i], "-+ #0")) {
    // Repeated flags are kept once, so the rebuilt format stays short.
    if (spec.flags.find(static_cast<char>(format[i])) == std::string::npos) {
      spec.flags += static_cast<char>(format[i]);
    }
    ++i;
  }
  if (i < format.size() && format[i] == '*') {
    const int width = va_arg(args, int);
    if (width < 0) {
      spec.flags += '-';
    }
    // A negative '*' width means left alignment with its absolute value: -8 acts as "-8". Widening
    // comes before the negation, so INT_MIN does not overflow where long is wider than int.
    spec.width = width < 0 ? -static_cast<long>(width) : width;
    if (spec.width > kMaxWidth) {
      return false;
    }
    ++i;
  } else if (i < format.size() && format[i] >= '1' && format[i] <= '9') {
    if (!parseNumber(format, i, spec.width)) {
      return false;
    }
  }
  if (i < format.size() && format[i] == '.') {
    ++i;
    if (i < format.size() && format[i] == '*') {
      const int precision = va_arg(args, int);
      // A negative '*' precision counts as not given. A '.' without digits gives 0, since
      // parseNumber accepts an empty run.
      spec.precision = precision < 0 ? -1 : precision;
      if (spec.precision > kMaxWidth) {
        return false;
      }
      ++i;
    } else if (!parseNumber(format, i, spec.precision)) {
      return false;
    }
  }
  while (i < format.size() && isIn(format[i], "hlqzjtL") && spec.length.size() < 2) {
    // 'q' is stored as "ll". Mixtures such as "hl" can still form here and are refused by the
    // check below.
    spec.length += static_cast<char>(format[i] == 'q' ? 'l' : format[i]);
    if (format[i] == 'q') {
      spec.length += 'l';
    }
    ++i;
  }
  const std::string &length = spec.length;
  const bool knownLength = length.empty() || length == "h" || length == "hh" || length == "l" ||
                           length == "ll" || length == "z" || length == "j" || length == "t" ||
                           length == "L";
  if (i >= format.size() || !knownLength) {
    return false;
  }
  const UniChar conversion = format[i++];
  spec.conversion = static_cast<char>(conversion);
  // Without this check an integer conversion with 'L' would reach the final long long case of
  // appendSigned or appendUnsigned.
  if (length == "L" && !isIn(conversion, "fFeEgGaA")) {
    return false;
  }
  switch (conversion) {
  case '%':
    out.push_back('%');
    return true;
  case '@': {
    UString text;
    qz::cf::appendDescriptionOf(text, va_arg(args, CFTypeRef));
    appendPadded(out, text, spec);
    return true;
  }
  case 's': {
    const char *text = va_arg(args, const char *);
    UString units;
    if (text == nullptr) {
      qz::cf::appendASCII(units, "(null)");
    } else if (!qz::cf::decodeUTF8(reinterpret_cast<const UInt8 *>(text), strlen(text), units)) {
      return false;
    }
    appendPadded(out, units, spec);
    return true;
  }
  case 'c': {
    // Going through unsigned char avoids sign extension: byte 0xE9 becomes unit 0x00E9, not
    // 0xFFE9.
    const auto unit = static_cast<UniChar>(static_cast<unsigned char>(va_arg(args, int)));
    // Precision does not apply to a character; left in place, "%.0c" would cut it away.
    spec.precision = -1;
    appendPadded(out, UString(1, unit), spec);
    return true;
  }
  case 'd':
  case 'i':
    return appendSigned(out, spec, args);
  case 'u':
  case 'x':
  case 'X':
  case 'o':
    return appendUnsigned(out, spec, args);
  case 'f':
  case 'F':
  case 'e':
  case 'E':
  case 'g':
  case 'G':
  case 'a':
  case 'A':
    if (length == "L") {
      return appendPrintf(out, spec, va_arg(args, long double));
    }
    // A float argument arrives as double, so other lengths are dropped before the format is
    // rebuilt.
    spec.length.clear();
    return appendPrintf(out, spec, va_arg(args, double));
  case 'p':
    spec.length.clear();
    return appendPrintf(out, spec, va_arg(args, void *));
  default:
    return false;
  }
}

}  // namespace

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef /*alloc*/,
                                                 CFDictionaryRef /*formatOptions*/,
                                                 CFStringRef format, va_list arguments) {
  if (format == nullptr) {
    return nullptr;
  }
  const UString &units = format->units;
  UString out;
  out.reserve(units.size() + 16);
  va_list args;
  // Reading from a copy leaves the caller's list where it was, and gives convert a true va_list to
  // take by reference even where such a parameter decays to a pointer.
  va_copy(args, arguments);
  size_t i = 0;
  bool ok = true;
  while (ok && i < units.size()) {
    const size_t percent = units.find('%', i);
    if (percent == UString::npos) {
      out.append(units, i, UString::npos);
      break;
    }
    out.append(units, i, percent - i);
    i = percent + 1;
    // convert leaves i after the conversion. A format ending in a lone '%' leaves it nothing to
    // read, so it fails.
    ok = convert(out, units, i, args);
  }
  // Ends the copy before the result is tested, so success and failure both release it.
  va_end(args);
  if (!ok) {
    return nullptr;
  }
  return qz::cf::makeString(std::move(out));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  CFStringRef result =
      CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, arguments);
  va_end(arguments);
  return result;
}
