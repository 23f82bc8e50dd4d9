// The marker segments of a JPEG file up to its first scan, read from its
// bytes alone: shared by the metadata module and the checks that run
// without it. Nothing here allocates or throws.
#pragma once

#include <cstddef>
#include <string>

namespace qz::interop {

// Calls segment(marker, start, length) for each marker segment before the
// first scan (start at its 0xFF, length counting the marker), then
// scan(start) for the first scan. False when the structure is broken.
template <typename Segment, typename Scan>
bool walkJPEG(const std::string &bytes, Segment segment, Scan scan) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) {
    return false;
  }
  size_t at = 2;
  while (at + 2 <= n) {
    if (b[at] != 0xFF) {
      return false;
    }
    const unsigned char marker = b[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || at + 4 > n) {
      return false;
    }
    const size_t length = (size_t{b[at + 2]} << 8) | b[at + 3];
    if (length < 2 || at + 2 + length > n) {
      return false;
    }
    if (marker == 0xDA) {
      scan(at);
      return true;
    }
    if (!segment(marker, at, 2 + length)) {
      return true;
    }
    at += 2 + length;
  }
  return false;
}

// Whether a JPEG file holds together: its segments up to the first scan,
// then an end-of-image marker after that scan's header.
inline bool jpegLooksWhole(const std::string &bytes) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  bool whole = false;
  walkJPEG(
      bytes, [](unsigned char, size_t, size_t) { return true; },
      [&](size_t scan) {
        for (size_t i = scan + 2 + ((size_t{b[scan + 2]} << 8) | b[scan + 3]); i + 1 < n; ++i) {
          if (b[i] == 0xFF && b[i + 1] == 0xD9) {
            whole = true;
            return;
          }
        }
      });
  return whole;
}

}  // namespace qz::interop
