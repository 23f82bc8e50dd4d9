/* The executable of the test bundles: a few exported names to bind. */
int QZTestAnswer(void);
int QZTestAnswer(void) { return 42; }

int QZTestTwice(int value);
int QZTestTwice(int value) { return value * 2; }
