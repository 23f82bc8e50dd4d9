// The parser of build formats: parameter lists and single values made of
// codes, records, conversions, enumerated codes and "(@)" descriptors.
#include "carbon/AEBuild.h"

#include "carbon/AEDesc_p.h"

#include <cstring>

namespace qz::ae {

namespace {

// Where the descriptors of "(@)" come from: C varargs (which cannot be
// counted: the format is trusted to match them) or a counted array.
class ArgSource {
public:
  // next hands out the descriptors in order and returns false when none is left. A null descriptor
  // still counts as handed out; Parser::descriptorArgument refuses it.
  virtual ~ArgSource() = default;
  virtual bool next(const AEDesc *&out) = 0;
};

class VaArgSource final : public ArgSource {
public:
  // Keeps a pointer, so each va_arg advances the caller's list itself; that list must outlive this
  // object.
  explicit VaArgSource(va_list *args) : args_(args) {}
  bool next(const AEDesc *&out) override {
    // The end of the arguments cannot be seen here, so next returns true each time and
    // aeBuildSyntaxTooFewArgs cannot arise from this source.
    out = va_arg(*args_, AEDesc *);
    return true;
  }

private:
  va_list *args_;
};

class ArrayArgSource final : public ArgSource {
public:
  ArrayArgSource(const AEDesc *const *args, std::size_t count) : args_(args), count_(count) {}
  bool next(const AEDesc *&out) override {
    if (args_ == nullptr || index_ >= count_) {
      return false;
    }
    out = args_[index_++];
    return true;
  }

private:
  const AEDesc *const *args_;
  std::size_t count_;
  std::size_t index_ = 0;
};

// Plain ASCII ranges do not depend on the locale and are well defined for negative char values,
// unlike isalpha.
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Packs the first byte highest and fills up with spaces: "obj" becomes 0x6F626A20. Bytes after the
// fourth are ignored, so callers check the length first.
DescType packCode(const char *text, std::size_t length) {
  DescType code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte =
        i < length ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(' ');
    code = (code << 8) | byte;
  }
  return code;
}

// Recursive descent over s_, looking one character ahead. Each parsing method returns false once a
// fault is recorded, and its callers return at once, so the first fault is the one reported. A
// parser serves for one parse only: position, depth and fault are not reset.
class Parser {
public:
  Parser(const char *text, std::size_t length, ArgSource &args)
      : s_(text), n_(length), args_(args) {}

  // A whole parameter list, to the end of the format.
  bool parseParams(std::vector<Entry> &items) {
    if (!params(items)) {
      return false;
    }
    // params stops quietly at whatever does not continue the list, so leftovers such as a stray
    // '}' are caught here.
    skipSpace();
    return atEnd() || fail(aeBuildSyntaxNoEOF);
  }

  // A single value, to the end of the format.
  bool parseValue(DescType &type, Node &node) {
    if (!value(type, node)) {
      return false;
    }
    skipSpace();
    return atEnd() || fail(aeBuildSyntaxNoEOF);
  }

  AEBuildErrorCode faultCode() const { return fault_; }
  std::size_t faultPosition() const { return faultPos_; }
  bool nullArgument() const { return nullArgument_; }

private:
  bool atEnd() const { return pos_ >= n_; }
  // Call only after atEnd() was false: the text need not end in a NUL byte.
  char peek() const { return s_[pos_]; }

  // Returns false so that callers can record a fault and leave in one statement.
  bool fail(AEBuildErrorCode code) { return failAt(code, pos_); }
  bool failAt(AEBuildErrorCode code, std::size_t where) {
    fault_ = code;
    faultPos_ = where;
    return false;
  }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Reads a quoted or bare code. A code that is too long is reported at its start, not at the byte
  // that was one too many.
  bool code(DescType &out) {
    if (atEnd()) {
      return fail(aeBuildSyntaxBadEOF);
    }
    const std::size_t start = pos_;
    if (peek() == '\'') {
      ++pos_;
      while (!atEnd() && peek() != '\'') {
        if (peek() == '\0') {
          return fail(aeBuildSyntaxBadToken);
        }
        // pos_ - start - 1 is the number of bytes already taken. For 'abcde' it is 4 when 'e' is
        // reached, so the code is refused; for 'abcd' the closing quote ends the loop first.
        if (pos_ - start - 1 == 4) {
          return failAt(aeBuildSyntaxBadCode, start);
        }
        ++pos_;
      }
      if (atEnd()) {
        return failAt(aeBuildSyntaxMissingQuote, start);
      }
      const std::size_t length = pos_ - start - 1;
      if (length == 0) {
        return failAt(aeBuildSyntaxBadCode, start);
      }
      out = packCode(s_ + start + 1, length);
      ++pos_;
      return true;
    }
    if (!isLetter(peek())) {
      return fail(aeBuildSyntaxBadToken);
    }
    while (!atEnd() && (isLetter(peek()) || isDigit(peek()) || peek() == '_')) {
      ++pos_;
    }
    // The whole word is read before it is measured, so "props" is refused as one code of five
    // characters instead of being split after "prop".
    if (pos_ - start > 4) {
      return failAt(aeBuildSyntaxBadCode, start);
    }
    out = packCode(s_ + start, pos_ - start);
    return true;
  }

  // code ":" value { "," code ":" value }, possibly empty; stops before
  // anything that does not continue the list.
  bool params(std::vector<Entry> &items) {
    skipSpace();
    // The empty list is accepted only here. After a comma another parameter must follow: "a:b,"
    // ends in aeBuildSyntaxBadEOF, and "{a:b,}" fails with aeBuildSyntaxBadToken at the brace.
    if (atEnd() || peek() == '}') {
      return true;
    }
    for (;;) {
      skipSpace();
      const std::size_t keyPos = pos_;
      Entry entry;
      if (!code(entry.key)) {
        return false;
      }
      skipSpace();
      if (atEnd() || peek() != ':') {
        return fail(atEnd() ? aeBuildSyntaxBadEOF : aeBuildSyntaxNoColon);
      }
      ++pos_;
      if (!value(entry.type, entry.node)) {
        return false;
      }
      // Compared as packed codes, so obj and 'obj ' are the same key. The value has been parsed by
      // now, so a fault inside it is reported before the duplicate.
      if (find(items, entry.key) != nullptr) {
        return failAt(aeBuildSyntaxDuplicateKey, keyPos);
      }
      items.push_back(std::move(entry));
      skipSpace();
      if (atEnd() || peek() != ',') {
        return true;
      }
      ++pos_;
    }
  }

  // Both ways of nesting, records and conversions, pass through here, which also bounds the
  // recursion of value(). The depth is lowered again only on success, since a failure ends the
  // parse.
  bool enter() {
    // One level is left for the event or record that takes the parameters,
    // so that whatever builds can also travel.
    if (++depth_ > kQZAEMaxFlattenedDepth - 1) {
      return fail(aeBuildSyntaxTooDeep);
    }
    return true;
  }

  // Expects pos_ at '{' and an empty node, because params appends to node.items and looks for
  // duplicates there. A type refused here is reported at the brace.
  bool record(DescType recordType, DescType &type, Node &node) {
    if (isPlainDataType(recordType)) {
      return fail(aeBuildSyntaxCoercionFailed);
    }
    if (!enter()) {
      return false;
    }
    ++pos_;  // '{'
    node.kind = Kind::Record;
    if (!params(node.items)) {
      return false;
    }
    skipSpace();
    if (atEnd()) {
      return fail(aeBuildSyntaxBadEOF);
    }
    if (peek() != '}') {
      return fail(aeBuildSyntaxNoCloseBrace);
    }
    ++pos_;
    --depth_;
    type = recordType;
    return true;
  }

  // The whole "(@)" is checked before an argument is taken, so a malformed one consumes nothing.
  // Spaces may stand inside, as in "( @ )".
  bool descriptorArgument(DescType &type, Node &node) {
    const std::size_t start = pos_;
    ++pos_;  // '('
    skipSpace();
    if (atEnd()) {
      return fail(aeBuildSyntaxBadEOF);
    }
    if (peek() != '@') {
      return fail(aeBuildSyntaxBadData);
    }
    ++pos_;
    skipSpace();
    if (atEnd()) {
      return fail(aeBuildSyntaxBadEOF);
    }
    if (peek() != ')') {
      return fail(aeBuildSyntaxBadDesc);
    }
    ++pos_;
    const AEDesc *arg = nullptr;
    if (!args_.next(arg)) {
      return failAt(aeBuildSyntaxTooFewArgs, start);
    }
    if (arg == nullptr) {
      // Makes report() return errAENotAEDesc instead of the general syntax error.
      nullArgument_ = true;
      return failAt(aeBuildSyntaxBadDesc, start);
    }
    type = arg->descriptorType;
    node = nodeOf(*arg);
    return true;
  }

  // Parses the inner value into its own node, then lets coerce fill type and node. In "type(prop)"
  // the inner value is the enumerated code 'prop', and a failed conversion is reported at offset
  // 4, the parenthesis.
  bool conversion(DescType toType, DescType &type, Node &node) {
    if (!enter()) {
      return false;
    }
    const std::size_t start = pos_;
    ++pos_;  // '('
    DescType innerType = typeNull;
    Node inner;
    // The parenthesis is already consumed, so a descriptor argument needs its own pair:
    // "type((@))" is accepted, while "type(@)" fails with aeBuildSyntaxBadData at the '@'.
    if (!value(innerType, inner)) {
      return false;
    }
    skipSpace();
    if (atEnd()) {
      return fail(aeBuildSyntaxBadEOF);
    }
    if (peek() != ')') {
      return fail(aeBuildSyntaxNoCloseParen);
    }
    ++pos_;
    --depth_;
    if (coerce(innerType, inner, toType, type, node) != noErr) {
      return failAt(aeBuildSyntaxCoercionFailed, start);
    }
    return true;
  }

  // The first character selects the form. After a code the next character decides: '(' is a
  // conversion, '{' a record of that type, and anything else leaves the code as an enumerated
  // value.
  bool value(DescType &type, Node &node) {
    skipSpace();
    if (atEnd()) {
      return fail(aeBuildSyntaxBadEOF);
    }
    const char c = peek();
    if (c == '(') {
      return descriptorArgument(type, node);
    }
    if (c == '{') {
      return record(typeAERecord, type, node);
    }
    if (isLetter(c) || c == '\'') {
      DescType named = 0;
      if (!code(named)) {
        return false;
      }
      skipSpace();
      if (!atEnd() && peek() == '(') {
        return conversion(named, type, node);
      }
      if (!atEnd() && peek() == '{') {
        return record(named, type, node);
      }
      type = typeEnumerated;
      node = Node{Kind::Bytes, bytesOf(named), {}, {}};
      return true;
    }
    // Numbers, strings, hex data, lists and bare "@" are part of the wider
    // format language, but not of what this build accepts.
    const auto byte = static_cast<unsigned char>(c);
    // These characters get aeBuildSyntaxBadData, other unknown ones aeBuildSyntaxBadToken. The
    // unsigned byte is needed because a signed char would never equal 0xC2 or 0xE2.
    if (isDigit(c) || c == '-' || c == '"' || c == '[' || c == '@' || byte == 0xC2 ||
        byte == 0xE2) {
      return fail(aeBuildSyntaxBadData);
    }
    return fail(aeBuildSyntaxBadToken);
  }

  // Borrowed, as is args_: both must outlive the parser.
  const char *s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  ArgSource &args_;
  AEBuildErrorCode fault_ = aeBuildSyntaxNoErr;
  std::size_t faultPos_ = 0;
  bool nullArgument_ = false;
};

OSErr report(const Parser &parser, AEBuildError *error) {
  if (error != nullptr) {
    error->fError = parser.faultCode();
    error->fErrorPos = static_cast<UInt32>(parser.faultPosition());
  }
  return parser.nullArgument() ? OSErr{errAENotAEDesc} : OSErr{errAEBuildSyntaxError};
}

void clearError(AEBuildError *error) {
  if (error != nullptr) {
    error->fError = aeBuildSyntaxNoErr;
    error->fErrorPos = 0;
  }
}

// After a failure items may hold the parameters read before the fault, so callers pass a local
// list and drop it.
OSErr buildParams(const char *format, std::size_t length, ArgSource &args,
                  std::vector<Entry> &items, AEBuildError *error) {
  Parser parser(format, length, args);
  if (!parser.parseParams(items)) {
    return report(parser, error);
  }
  clearError(error);
  return noErr;
}

OSErr buildValue(const char *format, std::size_t length, ArgSource &args, AEDesc &result,
                 AEBuildError *error) {
  Parser parser(format, length, args);
  DescType type = typeNull;
  Node node;
  if (!parser.parseValue(type, node)) {
    return report(parser, error);
  }
  // result is written only after the whole format has parsed.
  assign(result, type, std::move(node));
  clearError(error);
  return noErr;
}

OSErr buildEvent(AEEventClass theClass, AEEventID theID, DescType addressType,
                 const void *addressData, Size addressLength, AEReturnID returnID,
                 AETransactionID transactionID, AppleEvent &result, AEBuildError *error,
                 const char *format, ArgSource &args) {
  if (format == nullptr) {
    return paramErr;
  }
  std::vector<Entry> items;
  // The format is parsed before any descriptor is made, so a syntax fault leaves nothing to
  // dispose of. It also clears *error, so a later failure shows only in the return value.
  if (OSErr err = buildParams(format, std::strlen(format), args, items, error); err != noErr) {
    return err;
  }
  AEAddressDesc target{typeNull, nullptr};
  if (OSErr err = AECreateDesc(addressType, addressData, addressLength, &target); err != noErr) {
    return err;
  }
  AppleEvent event{typeNull, nullptr};
  OSErr err = AECreateAppleEvent(theClass, theID, &target, returnID, transactionID, &event);
  // Disposed of before err is examined, so that both outcomes release it.
  AEDisposeDesc(&target);
  if (err != noErr) {
    return err;
  }
  mutableNodeOf(event)->items = std::move(items);
  // Handed over last: until here the caller's result stays as it was initialized.
  result = event;
  return noErr;
}

}  // namespace

}  // namespace qz::ae

using namespace qz::ae;

extern "C" {

OSStatus vAEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType,
                            const void *addressData, Size addressLength, AEReturnID returnID,
                            AETransactionID transactionID, AppleEvent *result, AEBuildError *error,
                            const char *paramsFmt, va_list args) {
  if (result == nullptr) {
    return errAENotAEDesc;
  }
  // Done before anything can fail, so that a failure leaves an empty descriptor.
  AEInitializeDesc(result);
  va_list copy;
  // Where va_list is an array type, the parameter args has decayed to a pointer and &args would
  // have the wrong type. The local copy gives VaArgSource a real va_list and must be ended by
  // va_end.
  va_copy(copy, args);
  VaArgSource source(&copy);
  OSErr err = guarded([&] {
    return buildEvent(theClass, theID, addressType, addressData, addressLength, returnID,
                      transactionID, *result, error, paramsFmt, source);
  });
  va_end(copy);
  return err;
}

OSStatus AEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType,
                           const void *addressData, Size addressLength, AEReturnID returnID,
                           AETransactionID transactionID, AppleEvent *result, AEBuildError *error,
                           const char *paramsFmt, ...) {
  va_list args;
  va_start(args, paramsFmt);
  OSStatus err = vAEBuildAppleEvent(theClass, theID, addressType, addressData, addressLength,
                                    returnID, transactionID, result, error, paramsFmt, args);
  va_end(args);
  return err;
}

OSStatus AEBuildParameters(AppleEvent *event, AEBuildError *error, const char *format, ...) {
  if (event == nullptr) {
    return errAENotAEDesc;
  }
  Node *node = mutableNodeOf(*event);
  if (node == nullptr || node->kind != Kind::Event) {
    return errAENotAppleEvent;
  }
  if (format == nullptr) {
    return paramErr;
  }
  va_list args;
  va_start(args, format);
  VaArgSource source(&args);
  OSErr err = guarded([&] {
    // Parsed into a separate list first, so a fault in the format leaves the event untouched.
    std::vector<Entry> items;
    if (OSErr e = buildParams(format, std::strlen(format), source, items, error); e != noErr) {
      return e;
    }
    for (Entry &entry : items) {
      // A key the event already has gets the new value in its old place; only a repeat within the
      // format itself is an error.
      if (Entry *existing = find(node->items, entry.key); existing != nullptr) {
        *existing = std::move(entry);
      } else {
        node->items.push_back(std::move(entry));
      }
    }
    return OSErr{noErr};
  });
  va_end(args);
  return err;
}

OSStatus vAEBuildDesc(AEDesc *dst, AEBuildError *error, const char *src, va_list args) {
  if (dst == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(dst);
  if (src == nullptr) {
    return paramErr;
  }
  va_list copy;
  va_copy(copy, args);
  VaArgSource source(&copy);
  OSErr err = guarded([&] { return buildValue(src, std::strlen(src), source, *dst, error); });
  va_end(copy);
  return err;
}

OSStatus AEBuildDesc(AEDesc *dst, AEBuildError *error, const char *src, ...) {
  va_list args;
  va_start(args, src);
  OSStatus err = vAEBuildDesc(dst, error, src, args);
  va_end(args);
  return err;
}

OSStatus QZAEBuildWithArgs(const char *format, Size formatLength, Boolean isParams,
                           const AEDesc *const *args, Size argCount, AEDesc *result,
                           AEBuildError *error) {
  if (result == nullptr) {
    return errAENotAEDesc;
  }
  AEInitializeDesc(result);
  // Negative sizes are refused before the casts below, which would turn them into huge counts.
  if (formatLength < 0 || argCount < 0 || (format == nullptr && formatLength > 0) ||
      (args == nullptr && argCount > 0)) {
    return paramErr;
  }
  // A null format of length 0 counts as empty text: as a parameter list it gives an empty record,
  // as a single value it fails with aeBuildSyntaxBadEOF at offset 0.
  const char *text = format == nullptr ? "" : format;
  ArrayArgSource source(args, static_cast<std::size_t>(argCount));
  return guarded([&] {
    if (!isParams) {
      return buildValue(text, static_cast<std::size_t>(formatLength), source, *result, error);
    }
    std::vector<Entry> items;
    if (OSErr err = buildParams(text, static_cast<std::size_t>(formatLength), source, items, error);
        err != noErr) {
      return err;
    }
    // The parameters are wrapped in a record, since the result has to be a single descriptor.
    Node node;
    node.kind = Kind::Record;
    node.items = std::move(items);
    assign(*result, typeAERecord, std::move(node));
    return OSErr{noErr};
  });
}

}  // extern "C"
