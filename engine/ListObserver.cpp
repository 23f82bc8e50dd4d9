// Changes of the keyword list heard in a host's own main loop: the
// distributed notification of the keyword handler, taken from the session
// bus through the layer's observer and its descriptor. No thread is started;
// everything happens in QZListObserverDispatch() on the host's thread.

#include "corefoundation/CFRef.h"
#include "engine/QZListObserver.h"
#include "foundation/DistributedNotifications.h"
#include "keyword_handler/QZKeywordHandler.h"

#include <cerrno>
#include <new>

namespace {

// Changes one call of QZListObserverDispatch() reports at most: a flood of
// them cannot hold the host's loop; what is left keeps the descriptor
// readable for the next turn.
constexpr int kChangesPerDispatch = 256;

}  // namespace

struct QZListObserver {
  QZListChangedCallback changed = nullptr;
  void *context = nullptr;
  qz::CFRef<QZNotificationObserverRef> observer;
  // Inside QZListObserverDispatch(): a release asked for by the callback
  // waits for the dispatch to end.
  bool dispatching = false;
  bool releaseAsked = false;
};

extern "C" QZStatus QZListObserverCreate(QZListChangedCallback changed, void *context,
                                         QZListObserver **observer) {
  if (observer == nullptr) {
    return kQZStatusInvalidArgument;
  }
  *observer = nullptr;
  if (changed == nullptr) {
    return kQZStatusInvalidArgument;
  }
  try {
    auto made = qz::adopt(QZNotificationObserverCreate(QZKeywordPreferencesChangedNotification));
    if (!made) {
      return kQZStatusNoService;
    }
    // The descriptor is made now, so that a host learns here when it
    // cannot be (no descriptors left), not from a -1 later.
    errno = 0;
    if (QZNotificationObserverGetDescriptor(made.get()) < 0) {
      return errno == ENOMEM ? kQZStatusNoMemory : kQZStatusIOError;
    }
    auto *result = new QZListObserver;
    result->changed = changed;
    result->context = context;
    result->observer = std::move(made);
    *observer = result;
    return kQZStatusOK;
  } catch (const std::bad_alloc &) {
    return kQZStatusNoMemory;
  } catch (...) {
    return kQZStatusIOError;
  }
}

extern "C" int QZListObserverGetDescriptor(const QZListObserver *observer) {
  if (observer == nullptr) {
    return -1;
  }
  // Made when the observer was: this only answers it.
  return QZNotificationObserverGetDescriptor(observer->observer.get());
}

extern "C" QZStatus QZListObserverDispatch(QZListObserver *observer) {
  if (observer == nullptr) {
    return kQZStatusInvalidArgument;
  }
  if (observer->dispatching) {
    // From inside the callback: the dispatch under way takes what came.
    return kQZStatusOK;
  }
  observer->dispatching = true;
  QZStatus status = kQZStatusOK;
  for (int i = 0; i < kChangesPerDispatch && !observer->releaseAsked; ++i) {
    // The user info is not needed: the list is read afresh by the host.
    const int received = QZNotificationObserverWait(observer->observer.get(), 0, nullptr, nullptr);
    if (received == 0) {
      break;
    }
    if (received < 0) {
      status = kQZStatusNoService;
      break;
    }
    observer->changed(observer->context);
  }
  observer->dispatching = false;
  if (observer->releaseAsked) {
    delete observer;
  }
  return status;
}

extern "C" void QZListObserverRelease(QZListObserver *observer) {
  if (observer == nullptr) {
    return;
  }
  if (observer->dispatching) {
    observer->releaseAsked = true;
    return;
  }
  delete observer;
}
