// The library's own version, fixed when it is built.

#include "QZKeywordsVersion.h"

const char *QZKeywordsGetVersion(void) {
  return QZKEYWORDS_VERSION_STRING;
}

unsigned QZKeywordsGetVersionNumber(void) {
  return QZKEYWORDS_VERSION_NUMBER;
}
