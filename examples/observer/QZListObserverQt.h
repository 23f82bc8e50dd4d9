// A keyword-list observer for a Qt event loop: copy this header into a Qt
// application. It needs only QtCore (QSocketNotifier) and no moc.
//
//   QZListObserverQt observer([] { /* read the list again */ });
//   if (!observer.ok()) { /* no session bus: observer.status() */ }
//
// The callback runs on the thread that made the observer, from its event
// loop; nothing runs on another thread.
#pragma once

#include "engine/QZListObserver.h"

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <utility>

class QZListObserverQt {
public:
  using Changed = std::function<void()>;
  // gone, when given, is called once if the session bus goes away; the
  // observer then stops watching.
  explicit QZListObserverQt(Changed changed, Changed gone = {})
      : changed_(std::move(changed)), gone_(std::move(gone)) {
    status_ = QZListObserverCreate(&QZListObserverQt::call, this, &observer_);
    if (status_ != kQZStatusOK) {
      return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(QZListObserverGetDescriptor(observer_),
                                                  QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { dispatch(); });
  }
  ~QZListObserverQt() {
    notifier_.reset();  // before the descriptor it watches goes
    QZListObserverRelease(observer_);
  }
  QZListObserverQt(const QZListObserverQt &) = delete;
  QZListObserverQt &operator=(const QZListObserverQt &) = delete;

  bool ok() const { return status_ == kQZStatusOK; }
  QZStatus status() const { return status_; }

private:
  static void call(void *self) { static_cast<QZListObserverQt *>(self)->changed_(); }

  void dispatch() {
    const QZStatus status = QZListObserverDispatch(observer_);
    if (status != kQZStatusOK) {
      // The descriptor stays readable once the bus is gone: stop watching.
      status_ = status;
      notifier_->setEnabled(false);
      if (gone_) {
        gone_();
      }
    }
  }

  Changed changed_;
  Changed gone_;
  QZStatus status_ = kQZStatusOK;
  QZListObserver *observer_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
};
