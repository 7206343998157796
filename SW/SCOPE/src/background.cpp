/*
 * Jobs pass through a locked queue to one thread, which runs each outside the lock, so post()
 * never waits for a job, and sends its answer to the handoff.
 */
#include "background.hpp"

#include "thread_handoff.hpp"

#include <kavrix/acq/quiet_thread.hpp>

namespace kavrix::scope {

Background::Background(ThreadHandoff& answers) : answers_(answers) {
  thread_ = acq::start_quiet_thread([this] { loop(); });
}

Background::~Background() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Background::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void Background::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // With stop_ set the wait no longer blocks, so the remaining jobs are taken one by one and
      // the thread leaves once none is left.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Answer answer;
    try {
      answer = job();
    } catch (...) {  // a job's own fault: nothing to hand back, the thread goes on
    }
    if (answer) answers_.send(std::move(answer));
  }
}

}  // namespace kavrix::scope
