// Appending text to an item's comment: the caller's copy of the comment and
// the addition joined by the carriage-return rule, written back whole.
#include "finder_comments/FinderComments.h"

QZ_EXTERN_C QZ_EXPORT OSErr AppendToFinderComments(FSRef ref, CFStringRef existingComments,
                                                   CFStringRef addition) {
  if (existingComments == nullptr || addition == nullptr) {
    return paramErr;
  }
  // A carriage return alone ends a line; a line feed does not count.
  const bool joinDirectly = CFStringGetLength(existingComments) == 0 ||
                            CFStringHasSuffix(existingComments, CFSTR("\r")) != FALSE;
  CFStringRef format = joinDirectly ? CFSTR("%@%@") : CFSTR("%@\r%@");
  CFStringRef newComments =
      CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, format, existingComments, addition);

  AEIdleUPP idleProc = NewAEIdleUPP(MyAEIdlingFunction);
  // Without a joined comment (memory exhausted) the set call is given none
  // and answers paramErr.
  const OSErr err = SetCommentCFString(&ref, newComments, idleProc);
  DisposeAEIdleUPP(idleProc);
  if (newComments != nullptr) {
    CFRelease(newComments);
  }
  return err;
}
