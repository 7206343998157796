// The network's libraries are loaded only by what uses the network: a local
// recording and a local scope map neither the NATS client nor protobuf-c
// (nor our library around them), while publishing and reading a stream map
// both. Each program is looked at in /proc/PID/maps while it streams.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nats_fixture.hpp"

namespace kavrix::test {
namespace {

constexpr const char* kNetworkOnly[] = {"libnats", "libprotobuf-c", "libkavrix-nats.so"};
// protobuf-c is the client's own choice to link: not checked for presence.
constexpr const char* kNetwork[] = {"libnats", "libkavrix-nats.so"};

class LoadedObjects : public Nats {
 protected:
  // Waits until the board streams into `child`, then returns what it maps.
  std::string maps_while_streaming(Child& child) {
    EXPECT_TRUE(eventually([&] { return sim_stat(kBoard, "produced") > 0; })) << child.err();
    const std::string maps = mapped_files(child.pid());
    // The acquisition library is there: the maps were read, and in time.
    EXPECT_NE(maps.find("/libkavrix-acq.so"), std::string::npos) << maps;
    return maps;
  }
  void expect_local(Child& child) {
    const std::string maps = maps_while_streaming(child);
    for (const char* name : kNetworkOnly) EXPECT_EQ(maps.find(name), std::string::npos) << name << " in\n" << maps;
  }
  void expect_network(const std::string& maps) {
    for (const char* name : kNetwork) EXPECT_NE(maps.find(name), std::string::npos) << name << " not in\n" << maps;
  }
};

TEST_F(LoadedObjects, ALocalRecordingMapsNoNetworkLibrary) {
  boards();
  auto rec = kavrix_background({"record", "-d", kBoard, "--continuous", "-o", "rec.h5"});
  expect_local(*rec);
  rec->signal(SIGINT);
  EXPECT_EQ(rec->wait(), 0) << rec->err();
}

#ifdef KAVRIX_SCOPE_PATH
TEST_F(LoadedObjects, ALocalScopeMapsNoNetworkLibrary) {
  boards();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Under ThreadSanitizer, Qt's own races are not ours (as for the scope's tests).
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string suppressions = "suppressions=" KAVRIX_QT_TSAN_SUPP;
  ::setenv("TSAN_OPTIONS", (tsan ? std::string(tsan) + " " + suppressions : suppressions).c_str(), 1);
  Child scope({KAVRIX_SCOPE_PATH, "-d", kBoard}, work(), "scope");
  expect_local(scope);
}
#endif

TEST_F(LoadedObjects, PublishingAndReadingAStreamMapTheNetworkLibraries) {
  auto& s = servers(1);
  boards();
  auto pub = kavrix_background(publish(s.urls(), {"-d", kBoard, "--continuous"}));
  expect_network(maps_while_streaming(*pub));
  // A reader waits for the run's first data; by then it has connected.
  ASSERT_TRUE(eventually([&] { return runs(s.urls()).size() == 1; }));
  auto rec = kavrix_background({"record", "--from", s.urls(), "-d", kBoard, "-o", "remote.h5"});
  ASSERT_TRUE(eventually([&] { return mapped_files(rec->pid()).find("/libnats") != std::string::npos; }));
  expect_network(mapped_files(rec->pid()));
  pub->signal(SIGINT);
  EXPECT_EQ(pub->wait(), 0) << pub->err();
  EXPECT_EQ(rec->wait(), 0) << rec->err();
}

}  // namespace
}  // namespace kavrix::test
