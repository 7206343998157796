// A fresh runtime directory and working directory per test, a Simulator
// serving it with one board.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kavrix/sim/simulator.hpp"
#include "raw_driver.hpp"
#include "wait_until.hpp"

namespace kavrix::test {

class TempDirs {
 public:
  TempDirs() {
    // mkdtemp writes the unique name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/kavrix-sim-test-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    std::filesystem::create_directory(base_ / "cwd");
    std::filesystem::current_path(base_ / "cwd");
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  }
  ~TempDirs() {
    std::error_code ec;
    // Step out of the tree before deleting it. The error_code overloads keep the destructor from
    // throwing.
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(base_, ec);
  }
  const std::filesystem::path& base() const { return base_; }
  // Only named here, not created, so a test can make it first with a mode of its own.
  std::string runtimeDir() const { return (base_ / "kavrix").string(); }

 private:
  std::filesystem::path base_;
};

inline constexpr const char* kSerial = "KX3A0017";

// A configuration: option byte, trigger byte, period, count.
inline sim::ConfigBytes config(uint8_t option, uint8_t trigger, uint16_t period, uint32_t count = 0) {
  sim::ConfigBytes c{};
  c[0] = option;
  c[1] = trigger;
  // Low byte first: a period of 1000 (0x03E8) gives c[8] = 0xE8 and c[9] = 0x03. The count follows
  // the same order in bytes 16 to 19.
  c[8] = static_cast<uint8_t>(period);
  c[9] = static_cast<uint8_t>(period >> 8);
  for (int i = 0; i < 4; ++i) c[16 + i] = static_cast<uint8_t>(count >> (8 * i));
  return c;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calling fifoBytes() from SetUp, not a constructor, lets a derived fixture's override take
    // effect.
    sim = std::make_unique<sim::Simulator>(dirs.runtimeDir(), fifoBytes());
    path = sim->plug({kSerial});
  }
  void TearDown() override { sim.reset(); }
  virtual std::size_t fifoBytes() const { return sim::kDefaultFifoBytes; }

  std::unique_ptr<RawDriver> connect() { return std::make_unique<RawDriver>(dirs.runtimeDir()); }
  // A connection on which the board is open.
  std::unique_ptr<RawDriver> openBoard() {
    auto d = connect();
    const uint32_t status = d->open(path);
    // ASSERT macros need a void function, so a failed open is recorded and the connection returned
    // regardless.
    if (status != proto::kStatusSuccess) ADD_FAILURE() << "open failed with " << status;
    return d;
  }
  // value() throws if the board is no longer plugged.
  sim::BoardStats stats() { return sim->stats(kSerial).value(); }
  bool devEntry(const std::string& name) const {
    return std::filesystem::exists(std::filesystem::path(dirs.runtimeDir()) / "dev" / name);
  }

  TempDirs dirs;
  std::unique_ptr<sim::Simulator> sim;
  std::string path;
};

}  // namespace kavrix::test
