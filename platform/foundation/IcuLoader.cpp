// ICU's C entry points, loaded on first use (like the bus and image
// libraries, LazyLibrary_p.h): each binary that calls them (the platform
// layer, the component, the tool) is built with these forwarders, which
// open libicuuc on the first call and go straight to it after. A command
// that handles no text beyond UTF-8 (listing a file's keywords) never loads
// ICU nor its 30 MB data library. Without ICU every call fails with
// U_MISSING_RESOURCE_ERROR, as ICU itself does without its data.

// The forwarders stay inside the binary that holds them: none of them may
// stand in for ICU's own names in another library.
#define U_STATIC_IMPLEMENTATION

#include <cstring>
#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace {

constexpr const char *kICU = "libicuuc.so." U_ICU_VERSION_SHORT;

// The address of ICU's function of this (versioned) name, or null.
void *icuSymbol(const char *name) {
  // RTLD_LOCAL: the names serve these forwarders only. Loaded once per
  // process and never closed.
  static void *const handle = ::dlopen(kICU, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return nullptr;
  }
  ::dlerror();
  void *address = ::dlsym(handle, name);
  ::dlerror();
  return address;
}

template <typename Function> Function bindICU(const char *name) {
  void *address = icuSymbol(name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

// The answer of a call that could not reach ICU.
int32_t missing(UErrorCode *status) {
  if (status != nullptr && U_SUCCESS(*status)) {
    *status = U_MISSING_RESOURCE_ERROR;
  }
  return 0;
}

}  // namespace

// ICU's headers give each function its versioned name (u_strFoldCase_72):
// the name looked up is the one the macro expands to.
#define QZ_ICU_NAME(name) QZ_ICU_NAME_TEXT(name)
#define QZ_ICU_NAME_TEXT(name) #name

#define QZ_ICU_FORWARD(type, name, failure, params, args)                                          \
  type name params {                                                                               \
    static const auto target = bindICU<decltype(&name)>(QZ_ICU_NAME(name));                        \
    if (target == nullptr) {                                                                       \
      return failure;                                                                              \
    }                                                                                              \
    return target args;                                                                            \
  }

extern "C" {

QZ_ICU_FORWARD(UChar *, u_strFromUTF8, (missing(pErrorCode), nullptr),
               (UChar * dest, int32_t destCapacity, int32_t *pDestLength, const char *src,
                int32_t srcLength, UErrorCode *pErrorCode),
               (dest, destCapacity, pDestLength, src, srcLength, pErrorCode))
QZ_ICU_FORWARD(UChar *, u_strFromUTF8WithSub, (missing(pErrorCode), nullptr),
               (UChar * dest, int32_t destCapacity, int32_t *pDestLength, const char *src,
                int32_t srcLength, UChar32 subchar, int32_t *pNumSubstitutions,
                UErrorCode *pErrorCode),
               (dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions,
                pErrorCode))
QZ_ICU_FORWARD(char *, u_strToUTF8, (missing(pErrorCode), nullptr),
               (char *dest, int32_t destCapacity, int32_t *pDestLength, const UChar *src,
                int32_t srcLength, UErrorCode *pErrorCode),
               (dest, destCapacity, pDestLength, src, srcLength, pErrorCode))
QZ_ICU_FORWARD(int32_t, u_strFoldCase, missing(pErrorCode),
               (UChar * dest, int32_t destCapacity, const UChar *src, int32_t srcLength,
                uint32_t options, UErrorCode *pErrorCode),
               (dest, destCapacity, src, srcLength, options, pErrorCode))
QZ_ICU_FORWARD(int32_t, u_strToLower, missing(pErrorCode),
               (UChar * dest, int32_t destCapacity, const UChar *src, int32_t srcLength,
                const char *locale, UErrorCode *pErrorCode),
               (dest, destCapacity, src, srcLength, locale, pErrorCode))
QZ_ICU_FORWARD(int32_t, u_strCaseCompare, missing(pErrorCode),
               (const UChar *s1, int32_t length1, const UChar *s2, int32_t length2,
                uint32_t options, UErrorCode *pErrorCode),
               (s1, length1, s2, length2, options, pErrorCode))
QZ_ICU_FORWARD(const UNormalizer2 *, unorm2_getNFCInstance, (missing(pErrorCode), nullptr),
               (UErrorCode * pErrorCode), (pErrorCode))
QZ_ICU_FORWARD(const UNormalizer2 *, unorm2_getNFDInstance, (missing(pErrorCode), nullptr),
               (UErrorCode * pErrorCode), (pErrorCode))
QZ_ICU_FORWARD(int32_t, unorm2_normalize, missing(pErrorCode),
               (const UNormalizer2 *norm2, const UChar *src, int32_t length, UChar *dest,
                int32_t capacity, UErrorCode *pErrorCode),
               (norm2, src, length, dest, capacity, pErrorCode))
QZ_ICU_FORWARD(int8_t, u_charType, static_cast<int8_t>(U_UNASSIGNED), (UChar32 c), (c))
QZ_ICU_FORWARD(int32_t, u_getIntPropertyValue, 0, (UChar32 c, UProperty which), (c, which))

}  // extern "C"
