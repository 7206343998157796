// The window's slow work (waits on the network, file writes) run in order on
// one thread of its own, so that the window keeps painting; each job's
// answer runs back on the window's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kavrix::scope {

class ThreadHandoff;

class Background {
 public:
  // What a job hands back: run on the handoff's thread by its event loop.
  using Answer = std::function<void()>;
  using Job = std::function<Answer()>;

  // Answers go through `answers`, which must outlive this object.
  explicit Background(ThreadHandoff& answers);
  // Runs the jobs still queued (each bounded by its own timeouts), then joins.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Queues `job`; it runs after those queued before. A job catches its own
  // errors and says them in its answer; one that throws has no answer.
  void post(Job job);

 private:
  void loop();

  ThreadHandoff& answers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kavrix::scope
