/* A C host written with the familiar names (CFRelease, FSPathMakeRef,
   NewPtr, ...) in a process where another library exporting those names
   stands in front of the component. It tags argv[1] with "Beach", reads the
   keywords back and prints them one a line.
   Exit statuses: 2 usage, 3 the other library is not in front (the test
   would prove nothing), 4 a call failed. */
#define _GNU_SOURCE 1 /* dladdr */
#include "carbon/Files.h"
#include "carbon/MacMemory.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "kit/QZKeywordsKit.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    return 2;
  }
  /* The unprefixed name the process resolves is the other library's. */
  Dl_info info;
  void *front = dlsym(RTLD_DEFAULT, "CFRelease");
  if (front == NULL || dladdr(front, &info) == 0 || info.dli_fname == NULL ||
      strstr(info.dli_fname, "impostor") == NULL) {
    fprintf(stderr, "the other library is not in front\n");
    return 3;
  }
  FSRef ref;
  if (FSPathMakeRef((const UInt8 *)argv[1], &ref, NULL) != noErr) {
    return 4;
  }
  Ptr block = NewPtr(16);
  if (block == NULL || MemError() != noErr) {
    return 4;
  }
  DisposePtr(block);
  CFStringRef keyword = CFStringCreateWithCString(NULL, "Beach", kCFStringEncodingUTF8);
  if (keyword == NULL || AddKeywordToFile(ref, keyword) != 0) {
    return 4;
  }
  CFRelease(keyword);
  CFArrayRef keywords = GetKeywordsForFile(ref);
  if (keywords == NULL) {
    return 4;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(keywords); ++i) {
    char text[256];
    if (!CFStringGetCString((CFStringRef)CFArrayGetValueAtIndex(keywords, i), text, sizeof text,
                            kCFStringEncodingUTF8)) {
      return 4;
    }
    printf("%s\n", text);
  }
  CFRelease(keywords);
  return 0;
}
