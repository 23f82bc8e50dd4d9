/* Another library of the host's process that exports the platform layer's
   familiar names with its own meaning (as a second implementation of them
   would). Loaded before the component, it stands first in the process's
   look-up order: a call of the component's that reached it ends the host. */
#include <stdio.h>
#include <stdlib.h>

#define IMPOSTOR(name)                                                                             \
  __attribute__((visibility("default"))) void name(void) {                                         \
    fputs("the impostor's " #name " was called\n", stderr);                                        \
    abort();                                                                                       \
  }

IMPOSTOR(CFRelease)
IMPOSTOR(CFRetain)
IMPOSTOR(CFStringCreateWithCString)
IMPOSTOR(CFStringGetCString)
IMPOSTOR(CFArrayGetCount)
IMPOSTOR(CFArrayGetValueAtIndex)
IMPOSTOR(FSPathMakeRef)
IMPOSTOR(NewPtr)
IMPOSTOR(DisposePtr)
IMPOSTOR(MemError)
IMPOSTOR(AEDisposeDesc)

/* Tells the host that this library is the one in front. */
__attribute__((visibility("default"))) int impostorIsLoaded(void) {
  return 1;
}
