// The keyword block of a comment: the text between "<QZKeywords>" and
// "</QZKeywords>", markers found without regard to letter case. The text in
// between is handed back exactly as the comment holds it.
#include "finder_comments/FinderComments.h"

namespace {

CFStringRef openingMarker() {
  return CFSTR("<QZKeywords>");
}
CFStringRef closingMarker() {
  return CFSTR("</QZKeywords>");
}

struct MarkerRanges {
  CFRange opening;
  CFRange closing;
};

// Both markers' first occurrences, or nothing when either is missing.
bool findMarkers(CFStringRef comments, MarkerRanges *found) {
  if (comments == nullptr) {
    return false;
  }
  found->opening = CFStringFind(comments, openingMarker(), kCFCompareCaseInsensitive);
  found->closing = CFStringFind(comments, closingMarker(), kCFCompareCaseInsensitive);
  return found->opening.length > 0 && found->closing.length > 0;
}

}  // namespace

QZ_EXTERN_C QZ_EXPORT Boolean FinderCommentsContainsQZKeywords(CFStringRef comments) {
  MarkerRanges found{};
  return findMarkers(comments, &found) ? TRUE : FALSE;
}

QZ_EXTERN_C QZ_EXPORT CFStringRef GetQZKeywordsFromFinderComments(CFStringRef comments,
                                                                  CFRange *openingRange,
                                                                  CFRange *closingRange) {
  if (openingRange == nullptr || closingRange == nullptr) {
    return nullptr;
  }
  MarkerRanges found{};
  if (!findMarkers(comments, &found)) {
    return nullptr;
  }
  // Both markers are there: their ranges are reported whatever their order.
  *openingRange = found.opening;
  *closingRange = found.closing;
  // The block starts right after the opening marker and ends right before
  // the closing one. When the first closing marker comes before the first
  // opening marker no text lies between them in order: no block.
  const CFIndex start = found.opening.location + found.opening.length;
  const CFIndex length = found.closing.location - start;
  if (length < 0) {
    return nullptr;
  }
  return CFStringCreateWithSubstring(kCFAllocatorDefault, comments, CFRangeMake(start, length));
}
