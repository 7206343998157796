#include "thread_handoff.hpp"

namespace kavrix::scope {

ThreadHandoff::ThreadHandoff(QObject* parent) : QObject(parent) {
  connect(this, &ThreadHandoff::pending, this, &ThreadHandoff::deliver, Qt::QueuedConnection);
}

void ThreadHandoff::send(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  emit pending();
}

void ThreadHandoff::deliver() {
  // One signal per item sent, so each delivery takes one; a work item may
  // send more without running them here.
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  work();
}

}  // namespace kavrix::scope
