/// @file QZListObserver.h
/// @brief Hearing of keyword-list changes in a host's own main loop.
///
/// Every change of the user's keyword list, by any process, is announced
/// on the session bus (QZKeywordPreferencesChangedNotification). An
/// observer hands a host a file descriptor to watch with poll(), a GLib
/// source or a QSocketNotifier; when it becomes readable, the host calls
/// QZListObserverDispatch() on the same thread, which calls the host's
/// callback once for each change received and never blocks.
#pragma once

#include "engine/QZStatus.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A watch on the keyword list, made by QZListObserverCreate().
typedef struct QZListObserver QZListObserver;

/// Called by QZListObserverDispatch() for each change of the keyword list;
/// the list's new entries are read with QZListCopyEntries().
typedef void (*QZListChangedCallback)(void *context);

/// Starts observing (connects to the session bus). Answers
/// kQZStatusNoService when the bus cannot be reached. Release with
/// QZListObserverRelease().
QZ_EXPORT QZStatus QZListObserverCreate(QZListChangedCallback changed, void *context,
                                        QZListObserver **observer);

/// The descriptor to watch for reading (POLLIN). It stays the same for the
/// observer's life; do not read it or close it.
QZ_EXPORT int QZListObserverGetDescriptor(const QZListObserver *observer);

/// Takes in what arrived and calls the callback for each change; answers
/// at once when nothing did. kQZStatusNoService when the connection was
/// lost (the descriptor then stays readable: remove it from the loop).
QZ_EXPORT QZStatus QZListObserverDispatch(QZListObserver *observer);

/// Stops observing and releases the observer. Null is ignored. Not to be
/// called from inside the callback.
QZ_EXPORT void QZListObserverRelease(QZListObserver *observer);

#ifdef __cplusplus
}
#endif
