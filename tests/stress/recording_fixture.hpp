// A library fixture whose callback records the hot-plug events this
// process's own library reports, in the order they came.
#pragma once

#include <mutex>
#include <vector>

#include "library_fixture.hpp"
#include "probe.hpp"

namespace kavrix::stress {

using test::Event;

class RecordingFixture : public test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 public:
  // The callback to hand to Kavrix_SetUSBNotify.
  static void record(uint8_t index, uint32_t event) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(index, event);
  }
  static std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  static bool wait_events(size_t n) {
    return test::wait_until([n] { return events().size() >= n; });
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<Event> events_;
};

}  // namespace kavrix::stress
