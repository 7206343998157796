// A scripted stand-in for the board's driver, for the replies that a sound
// driver never gives: a test says what goes back for each request.
#pragma once

#include <kavrix/driver_protocol.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kavrix::test {

class FakeDriver {
 public:
  // The bytes to send back for one request; nullopt closes the connection.
  using Script = std::function<std::optional<std::vector<uint8_t>>(kavrix::proto::FrameType type,
                                                                   std::span<const uint8_t> body)>;

  // Serves driver.sock in `runtimeDir` (which must exist) and shows one
  // board there, answering its open with success, or never when
  // `answerOpens` is false.
  FakeDriver(const std::string& runtimeDir, const std::string& interfacePath, bool answerOpens = true);
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  void set_script(Script script);
  // Requests after the open, over every connection so far.
  int requests() const { return requests_.load(); }

  // One frame: header and body.
  static std::vector<uint8_t> frame(kavrix::proto::FrameType type, const std::vector<uint8_t>& body);
  // A body of little-endian words followed by bytes.
  static std::vector<uint8_t> words(std::initializer_list<uint32_t> values, const std::vector<uint8_t>& tail = {});

 private:
  void serve();
  void serve_connection(int fd);

  std::string socketPath_;
  bool answerOpens_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::mutex mutex_;
  Script script_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace kavrix::test
