/* A C host of keyword interop: writes keywords into the XMP packet of an
 * image (dc:subject), then reads them back from there.
 *
 *   interop-host IMAGE KEYWORD...
 *
 * Exit status: 0 done, 1 the write or the read failed, 2 bad arguments. */
#include "interop/KeywordInterop.h"

#include <stdio.h>
#include <string.h>

static void printReport(const char *what, const QZKeywordReport *report) {
  for (unsigned i = 0; i < report->count; ++i) {
    const QZKeywordPlaceReport *place = &report->places[i];
    CFArrayRef shown = place->added != NULL ? place->added : place->keywords;
    printf("%s:", what);
    for (CFIndex k = 0; shown != NULL && k < CFArrayGetCount(shown); ++k) {
      char text[1024];
      if (CFStringGetCString((CFStringRef)CFArrayGetValueAtIndex(shown, k), text, sizeof text,
                             kCFStringEncodingUTF8)) {
        printf(" %s", text);
      }
    }
    printf("\n");
  }
}

static void printFailure(const char *path, const QZKeywordReport *report) {
  fprintf(stderr, "%s: %s%s%s\n", path, report->message != NULL ? report->message : "failed",
          report->errorNumber != 0 ? ": " : "",
          report->errorNumber != 0 ? strerror(report->errorNumber) : "");
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s IMAGE KEYWORD...\n", argv[0]);
    return 2;
  }
  CFMutableArrayRef keywords = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
  for (int i = 2; i < argc; ++i) {
    CFStringRef keyword = CFStringCreateWithCString(NULL, argv[i], kCFStringEncodingUTF8);
    if (keyword == NULL) {
      fprintf(stderr, "not UTF-8: %s\n", argv[i]);
      CFRelease(keywords);
      return 2;
    }
    CFArrayAppendValue(keywords, keyword); /* the array retains it */
    CFRelease(keyword);
  }

  /* The report is the caller's, made with its size set; what it holds is
   * released with QZReleaseKeywordReport before it is used again. */
  QZKeywordReport report = QZMakeKeywordReport();
  int status = 0;
  /* Adds the keywords to what the XMP packet holds; the file is rewritten
   * whole in one rename, keeping its pixels and its other metadata. */
  if (QZWriteKeywordsToPlaces(argv[1], kQZKeywordPlaceXMP, keywords, 0, &report) !=
      kQZKeywordResultOK) {
    printFailure(argv[1], &report);
    status = 1;
  } else {
    printReport("added", &report);
  }
  QZReleaseKeywordReport(&report);
  CFRelease(keywords);

  if (QZReadKeywordsFromPlaces(argv[1], kQZKeywordPlaceXMP, &report) != kQZKeywordResultOK) {
    printFailure(argv[1], &report);
    status = 1;
  } else {
    printReport("xmp", &report);
  }
  QZReleaseKeywordReport(&report);
  return status;
}
