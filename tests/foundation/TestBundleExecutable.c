/* The executable of the test bundles: exported names to bind, and a
   symbol whose value is null (a name that exists but gives null). */
#include <stddef.h>

int QZTestAnswer(void);
int QZTestAnswer(void) { return 42; }

int QZTestTwice(int value);
int QZTestTwice(int value) { return value * 2; }

void *QZTestNullSymbol = NULL;
