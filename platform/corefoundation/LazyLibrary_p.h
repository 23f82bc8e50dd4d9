// Libraries that only some commands need (sd-bus, libtiff, libpng) are not
// linked: the platform layer defines their entry points itself, as hidden
// functions that load the library on first call (dlopen) and forward to it.
// A process that never uses the bus or an image never loads them, nor what
// they bring (compression, crypto, capability libraries).
#pragma once

#include <cstring>

namespace qz::lazy {

// The library's handle, loaded once per process (null when it cannot be
// loaded); it stays loaded until the process ends.
void *library(const char *soname);

// The address of name in the library, or null.
void *symbol(const char *soname, const char *name);

template <typename Function> Function bind(const char *soname, const char *name) {
  void *address = symbol(soname, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

}  // namespace qz::lazy

// Defines `type name params` forwarding to the library's own name, or
// answering failure when the library or the name is missing.
#define QZ_LAZY_FORWARD(soname, type, name, failure, params, args)                                 \
  type name params {                                                                               \
    static const auto target = ::qz::lazy::bind<decltype(&name)>(soname, #name);                   \
    if (target == nullptr) {                                                                       \
      return failure;                                                                              \
    }                                                                                              \
    return target args;                                                                            \
  }

#define QZ_LAZY_FORWARD_VOID(soname, name, params, args)                                           \
  void name params {                                                                               \
    static const auto target = ::qz::lazy::bind<decltype(&name)>(soname, #name);                   \
    if (target != nullptr) {                                                                       \
      target args;                                                                                 \
    }                                                                                              \
  }
