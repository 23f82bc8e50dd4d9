// Keeps C++ exceptions (an exhausted heap, in practice) inside the layer:
// every exported C function runs its body through guarded() and answers
// its failure value instead. Internal to the layer.
#pragma once

#include <utility>

namespace qz {

template <typename Result, typename Body> Result guarded(Result failure, Body &&body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

template <typename Body> void guarded(Body &&body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    // Nothing to answer: the call did nothing more.
  }
}

}  // namespace qz
