// Hands work from any thread to the thread that owns this object, through
// our own lock: Qt's queued calls pass their functor through Qt's internal
// (futex) locks, which ThreadSanitizer cannot see, so a functor built on one
// thread and run on another reads as a race. Here the functor crosses under
// a std::mutex and only an argument-less signal goes through Qt.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace kavrix::scope {

class ThreadHandoff : public QObject {
  Q_OBJECT
 public:
  explicit ThreadHandoff(QObject* parent);

  // Any thread: `work` runs on this object's thread by its event loop, after
  // the work sent before it. Work still queued when this object is destroyed
  // is dropped with it.
  void send(std::function<void()> work);

 signals:
  void pending();

 private:
  void deliver();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace kavrix::scope
