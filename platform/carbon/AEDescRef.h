/// @file AEDescRef.h
/// The RAII holder of a descriptor for C++ callers of the Apple Event
/// Manager: it starts as the null descriptor, is filled through get() by the
/// calls that make descriptors, and is disposed of at destruction, on every
/// path out of the caller.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "carbon/AEDataModel.h"

namespace qz {

/// A descriptor that is disposed of at destruction; it starts as the null descriptor.
class ScopedAEDesc {
public:
  ScopedAEDesc() { AEInitializeDesc(&desc_); }
  ~ScopedAEDesc() { AEDisposeDesc(&desc_); }
  ScopedAEDesc(const ScopedAEDesc &) = delete;
  ScopedAEDesc &operator=(const ScopedAEDesc &) = delete;

  /// The descriptor, to be filled by a call that makes one.
  AEDesc *get() { return &desc_; }
  /// The descriptor, to be read.
  const AEDesc *get() const { return &desc_; }
  /// Whether it is the null descriptor.
  bool isNull() const { return desc_.descriptorType == typeNull; }

private:
  AEDesc desc_;
};

}  // namespace qz
