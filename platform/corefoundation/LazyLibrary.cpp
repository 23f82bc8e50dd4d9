#include "corefoundation/LazyLibrary_p.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

namespace qz::lazy {

void *library(const char *soname) {
  // Never destroyed: a forwarder may still run from another object's
  // destructor at exit.
  static auto *lock = new std::mutex;
  static auto *loaded = new std::map<std::string, void *>;
  const std::lock_guard<std::mutex> guard(*lock);
  const auto found = loaded->find(soname);
  if (found != loaded->end()) {
    return found->second;
  }
  // RTLD_LOCAL: the library's names serve these forwarders only; a library
  // the process already has (linked or loaded) is found, not loaded twice.
  void *handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  loaded->emplace(soname, handle);
  return handle;
}

void *symbol(const char *soname, const char *name) {
  void *handle = library(soname);
  if (handle == nullptr) {
    return nullptr;
  }
  ::dlerror();
  void *address = ::dlsym(handle, name);
  ::dlerror();
  return address;
}

}  // namespace qz::lazy
