/// @file AEInteraction.h
/// Sending Apple events, and answering them.
///
/// Events travel over the D-Bus session bus (the user's bus; tests give a
/// private one through DBUS_SESSION_BUS_ADDRESS). An application with the
/// signature 'MACS' owns the bus name "org.qzkeywords.Application.MACS"
/// (QZAEBusNameForSignature); an event is one method call QZ_AE_METHOD on
/// QZ_AE_OBJECT_PATH, interface QZ_AE_INTERFACE, whose only argument is the
/// flattened event (a byte array, "ay"); the reply is the flattened reply
/// event, in the same way. D-Bus activation starts a target that is not
/// running when a .service file names its bus name.
///
/// Every thread has its own connection, opened on first use and reopened
/// after fork or when DBUS_SESSION_BUS_ADDRESS changes.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "carbon/AEDataModel.h"

CF_EXTERN_C_BEGIN

// --- Naming the target on the bus ----------------------------------------

#define QZ_AE_BUS_NAME_PREFIX "org.qzkeywords.Application."  ///< the bus names of applications, followed by their signature
#define QZ_AE_OBJECT_PATH "/org/qzkeywords/AppleEvent"  ///< the object on which events are sent
#define QZ_AE_INTERFACE "org.qzkeywords.AppleEvent"  ///< the interface of the method
#define QZ_AE_METHOD "Send"  ///< the method that carries an event; its reply carries the reply

enum { kQZAEBusNameMax = 64 };

/// The bus name of the application with the given signature, zero-terminated,
/// into name (kQZAEBusNameMax bytes): the prefix, then the signature's four
/// bytes, each letter or digit as it stands and every other byte (and a digit
/// in first place) as '_' and two upper-case hex digits. 'MACS' gives
/// "org.qzkeywords.Application.MACS". The one mapping that the service files
/// and every peer share.
static inline void QZAEBusNameForSignature(OSType signature, char name[kQZAEBusNameMax]) {
  static const char kPrefix[] = QZ_AE_BUS_NAME_PREFIX;
  static const char kHex[] = "0123456789ABCDEF";
  unsigned n = 0;
  for (; kPrefix[n] != '\0'; ++n) {
    name[n] = kPrefix[n];
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned c = (signature >> shift) & 0xFFu;
    int isLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    int isDigit = c >= '0' && c <= '9';
    if (isLetter || (isDigit && shift != 24)) {
      name[n++] = c;  // a letter or digit, as it stands
    } else {
      name[n++] = '_';
      name[n++] = kHex[c >> 4];
      name[n++] = kHex[c & 0xFu];
    }
  }
  name[n] = '\0';
}

// --- Idle and filter routines -----------------------------------------------

/// A point on the screen, in pixels.
typedef struct Point {
  SInt16 v;  ///< vertical
  SInt16 h;  ///< horizontal
} Point;

/// What the idle routine is shown while a send waits: always a null event
/// (what 0) here.
typedef struct EventRecord {
  UInt16 what;  ///< the kind of event; 0, the null event, here
  UInt32 message;  ///< 0
  UInt32 when;  ///< ticks (1/60 s) since start-up
  Point where;  ///< the mouse position: (0, 0)
  UInt16 modifiers;  ///< 0
} EventRecord;

typedef struct OpaqueRgnHandle *RgnHandle;  ///< a screen region; always null here

/// Called repeatedly while AESend waits for a reply. Answering true ends the
/// wait (AESend then returns errAEWaitCanceled). sleepTime and mouseRgn may be
/// read and written; they have no effect here.
typedef Boolean (*AEIdleProcPtr)(EventRecord *theEvent, SInt32 *sleepTime, RgnHandle *mouseRgn);
typedef AEIdleProcPtr AEIdleUPP;  ///< an idle routine, from NewAEIdleUPP()
/// Filters events arriving while a send waits; no other event arrives here,
/// so a filter routine is never called.
typedef Boolean (*AEFilterProcPtr)(EventRecord *theEvent, SInt32 returnID,
                                   AETransactionID transactionID, const AEAddressDesc *sender);
typedef AEFilterProcPtr AEFilterUPP;  ///< a filter routine (never called)

/// An idle routine from a function, and its release (null is ignored).
CF_EXPORT AEIdleUPP NewAEIdleUPP(AEIdleProcPtr userRoutine);
/// Releases an idle routine from NewAEIdleUPP(); null is ignored.
CF_EXPORT void DisposeAEIdleUPP(AEIdleUPP userUPP);

// --- Sending ----------------------------------------------------------------

typedef SInt32 AESendMode;  ///< kAENoReply or kAEWaitReply, with flags that have no effect
typedef SInt16 AESendPriority;  ///< accepted, with no effect

enum {
  kAENoReply = 1,
  kAEQueueReply = 2,
  kAEWaitReply = 3,
  kAENeverInteract = 0x10,
  kAECanInteract = 0x20,
  kAEAlwaysInteract = 0x30,
  kAECanSwitchLayer = 0x40,
  kAEDontReconnect = 0x80,
  kAEWantReceipt = 0x200,
  kAEDontRecord = 0x1000,
  kAEDontExecute = 0x2000,
};

enum {
  kAENormalPriority = 0,
  kAEHighPriority = 1,
};

enum {
  kAEDefaultTimeout = -1,  ///< 120 seconds
  kNoTimeOut = -2,
};

/// Sends the event to the target named by its keyAddressAttr attribute
/// (typeApplSignature with a 4-byte signature).
///
/// kAEWaitReply: blocks until the target's reply has come and hands it to the
/// caller in *reply (a new Apple event; the handler's error is its 'errn'
/// parameter). While it waits, idleProc (may be null) is called about every
/// 10 ms. timeOutInTicks counts 1/60 s; kNoTimeOut waits for as long as the
/// target takes, kAEDefaultTimeout 120 s.
/// kAENoReply: returns once the event has been handed to the bus; *reply is
/// the null descriptor.
/// The other mode flags and the priority are accepted and have no effect;
/// kAEQueueReply is errAEUnknownSendMode. filterProc is never called.
///
/// Failures (*reply is then the null descriptor): procNotFound when no
/// application with the signature runs and none can be started;
/// connectionInvalid when the bus cannot be reached or the target goes away
/// without replying; errAETimeout; errAEWaitCanceled; errAEReplyNotValid when
/// the reply does not decode; errAEUnknownAddressType for a target that is
/// not a signature; errAENotAppleEvent.
CF_EXPORT OSErr AESend(const AppleEvent *theAppleEvent, AppleEvent *reply, AESendMode sendMode,
                       AESendPriority sendPriority, SInt32 timeOutInTicks, AEIdleUPP idleProc,
                       AEFilterUPP filterProc);

// --- Answering --------------------------------------------------------------

typedef void *SRefCon;  ///< a handler's own context, passed to it as given

/// Handles one event: reads theAppleEvent and puts the answer's parameters
/// into reply (an empty reply event made for it). A result other than noErr
/// is put into the reply as 'errn' unless the handler put one there itself.
typedef OSErr (*AEEventHandlerProcPtr)(const AppleEvent *theAppleEvent, AppleEvent *reply,
                                       SRefCon handlerRefcon);
typedef AEEventHandlerProcPtr AEEventHandlerUPP;  ///< a handler, from NewAEEventHandlerUPP()

/// A handler from a function, to install with AEInstallEventHandler().
CF_EXPORT AEEventHandlerUPP NewAEEventHandlerUPP(AEEventHandlerProcPtr userRoutine);
/// Releases a handler from NewAEEventHandlerUPP(); null is ignored.
CF_EXPORT void DisposeAEEventHandlerUPP(AEEventHandlerUPP userUPP);

/// The process-wide handler table, consulted by every server of the process.
/// Installing for a class and ID that have a handler replaces it.
/// typeWildCard as class or ID matches any; an exact entry wins over a wild
/// one. isSysHandler is accepted and ignored (there is one table).
CF_EXPORT OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID,
                                      AEEventHandlerUPP handler, SRefCon handlerRefcon,
                                      Boolean isSysHandler);
/// errAEHandlerNotFound when that class and ID have no handler.
CF_EXPORT OSErr AERemoveEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID,
                                     AEEventHandlerUPP handler, Boolean isSysHandler);

enum { errAEHandlerNotFound = -1717 };

/// Called once the server owns its bus name and answers events.
typedef void (*QZAEServerReadyProc)(void *context);

/// Answers events sent to the application with the given signature, on the
/// calling thread, until QZAEStopServers is called or, when idleExitSeconds
/// is not 0, no event has come for that long. Each request is decoded
/// defensively (data that do not decode are answered with 'errn'
/// errAECorruptData, an event without a handler with errAEEventNotHandled),
/// handled by the installed handler with a fresh reply event, and answered
/// with the flattened reply (nothing is answered to an event sent with
/// kAENoReply). On leaving, the bus name is given up first and what was
/// already on its way is still answered, so no sender is left waiting.
/// noErr after a stop or idle exit; connectionInvalid when the bus cannot be
/// reached or the name is owned by another process.
CF_EXPORT OSErr QZAERunServer(OSType signature, UInt32 idleExitSeconds);
/// QZAERunServer(), calling ready(context) once the server owns its bus name and answers events (ready may be null).
CF_EXPORT OSErr QZAERunServerNotifying(OSType signature, UInt32 idleExitSeconds,
                                       QZAEServerReadyProc ready, void *context);
/// Asks every server running in the process to return (within about 100 ms).
/// Safe from any thread; servers started afterwards are not affected.
CF_EXPORT void QZAEStopServers(void);

CF_EXTERN_C_END
