// The PropertyList calls, part of corefoundation (bundles need them); this header
// stays for the hosts that include it from here.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/PropertyList.h"
