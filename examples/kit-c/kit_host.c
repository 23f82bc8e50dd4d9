/* A C host of the kit's entry points: adds a keyword to a file unless it
 * carries it already, then lists the file's keywords.
 *
 *   kit-host FILE KEYWORD
 *
 * Exit status: 0 done, 1 the keyword could not be added, 2 bad arguments,
 * 3 no such file. */
#include "kit/QZKeywordsKit.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE KEYWORD\n", argv[0]);
    return 2;
  }

  /* A file reference names the item at the path now; it goes stale
   * (errno ESTALE) when the file is replaced, e.g. by an editor's save. */
  FSRef ref;
  if (FSPathMakeRef((const UInt8 *)argv[1], &ref, NULL) != noErr) {
    fprintf(stderr, "%s: no such file\n", argv[1]);
    return 3;
  }
  if (!QZKeywordIsStorable(argv[2])) {
    fprintf(stderr, "not a keyword that is stored as one: '%s'\n", argv[2]);
    return 2;
  }
  CFStringRef keyword = CFStringCreateWithCString(NULL, argv[2], kCFStringEncodingUTF8);
  if (keyword == NULL) {
    return 2;
  }

  int status = 0;
  /* AddKeywordToFile appends without looking for the keyword: ask first. */
  if (!HasKeyword(ref, keyword)) {
    /* 0 done; 1 to 254 the errno of the failed write; 255 nothing written
     * (errno ESTALE for a stale reference). */
    const UInt8 written = AddKeywordToFile(ref, keyword);
    if (written == 255 && errno == ESTALE) {
      fprintf(stderr, "%s: replaced since it was opened: try again\n", argv[1]);
      status = 1;
    } else if (written == 255) {
      fprintf(stderr, "%s: nothing written (its stored keywords are not text)\n", argv[1]);
      status = 1;
    } else if (written != 0) {
      fprintf(stderr, "%s: %s\n", argv[1], strerror(written));
      status = 1;
    }
  }
  CFRelease(keyword);

  /* A new array, the caller's to release; null with errno 0 when the file
   * has no keywords. */
  CFArrayRef keywords = GetKeywordsForFile(ref);
  if (keywords != NULL) {
    for (CFIndex i = 0; i < CFArrayGetCount(keywords); ++i) {
      char text[1024];
      CFStringRef each = (CFStringRef)CFArrayGetValueAtIndex(keywords, i);
      if (CFStringGetLength(each) > 0 &&
          CFStringGetCString(each, text, sizeof text, kCFStringEncodingUTF8)) {
        printf("%s\n", text);
      }
    }
    CFRelease(keywords);
  }
  return status;
}
