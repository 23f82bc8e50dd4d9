/// @file DistributedNotifications.h
/// Distributed notifications: a named notification with a user-info
/// dictionary, delivered to every process of the user's session that
/// observes the name. They travel as D-Bus signals on the user's session
/// bus:
///   path       /org/qzkeywords/DistributedNotifications
///   interface  org.qzkeywords.DistributedNotification1
///   member     Notification
///   signature  ssa{sv}: the name, the sender object's text ("" for none),
///              the user info
/// so that an observer subscribes with a match rule on arg0, the name. In the
/// user info, strings travel as "s", booleans "b", integers "x" (above
/// INT64_MAX "t"), reals "d", data "ay", arrays "av" and dictionaries with
/// string keys "a{sv}".
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFBase.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"

CF_EXTERN_C_BEGIN

#define kQZNotificationObjectPath "/org/qzkeywords/DistributedNotifications"  ///< the object on which notifications are broadcast
#define kQZNotificationInterface "org.qzkeywords.DistributedNotification1"  ///< the interface of the broadcast signal
#define kQZNotificationMember "Notification"  ///< the signal that carries a notification

typedef struct __QZNotificationCenter *CFNotificationCenterRef;  ///< a notification center

/// The distributed center; a constant, never released.
CF_EXPORT CFNotificationCenterRef CFNotificationCenterGetDistributedCenter(void);

/// Posts name with the sender object (null, or a string) and userInfo (may
/// be null: an empty dictionary is sent). Each post opens its own connection
/// to the session bus, so it may come from any thread and from a forked
/// child. It returns once the bus has routed the signal (the bus answers a
/// ping sent behind it), so posts made one after another reach every
/// observer in that order; it gives up after about two seconds on a bus
/// that does not answer, and never waits for observers. Without a session
/// bus (none named, or it cannot be reached) nothing is posted and nothing
/// is reported or printed. Values of the user info that cannot travel
/// (dates, non-string keys, strings holding U+0000, other objects) are left
/// out; a user info nested deeper than 16 levels is not posted.
/// deliverImmediately is accepted and has no effect.
CF_EXPORT void CFNotificationCenterPostNotification(CFNotificationCenterRef center,
                                                    CFStringRef name, const void *object,
                                                    CFDictionaryRef userInfo,
                                                    Boolean deliverImmediately);

/// An observer of distributed notifications, for hosts and tests: an object
/// of the layer (CFRelease ends it). It belongs to the thread that made it.
typedef struct __QZNotificationObserver *QZNotificationObserverRef;

/// Subscribes to the notifications of that name (every notification when
/// name is null). Once it returns, the subscription is in force on the bus:
/// every notification posted afterwards is received. Null when there is no
/// session bus. Owned by the caller.
CF_EXPORT QZNotificationObserverRef QZNotificationObserverCreate(CFStringRef nameOrNull);

/// Waits up to timeoutMs milliseconds (negative: without limit) for the next
/// notification, in the order they were posted. 1 when one was received:
/// *outName and *outUserInfo (either pointer may be null) are set to new
/// objects owned by the caller (an empty dictionary when none was sent);
/// 0 on time-out; -1 when the connection failed (the observer is then
/// useless). The out values are set to null unless 1 is answered.
CF_EXPORT int QZNotificationObserverWait(QZNotificationObserverRef observer, int timeoutMs,
                                         CFStringRef *outName, CFDictionaryRef *outUserInfo);

/// The observer's descriptor, for a host's own main loop instead of a thread
/// blocked in a wait: readable (POLLIN) while a notification has come that
/// was not taken yet, or once the connection was lost. When it is readable,
/// take what came with QZNotificationObserverWait(observer, 0, ...) on the
/// observer's thread; once that answers 0, the descriptor is quiet until the
/// next notification arrives. After -1 it stays readable for good: remove it
/// from the loop. It is the observer's and the same for its life: never
/// read, write or close it. -1 for a null observer.
CF_EXPORT int QZNotificationObserverGetDescriptor(QZNotificationObserverRef observer);

CF_EXTERN_C_END
