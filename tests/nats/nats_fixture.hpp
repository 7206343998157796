// The fixture of the tests against real nats-server processes: servers,
// boards on the simulator, the kavrix command's publish and list, a
// recording checked conversion by conversion, and certificates made with
// openssl.
#pragma once

#include <nats/nats.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "nats_servers.hpp"
#include "recording_check.hpp"
#include "require.hpp"

namespace kavrix::test {

using json = nlohmann::json;
constexpr const char* kBoard = "KX3A0017";
constexpr const char* kOther = "KX3A0042";

class Nats : public CliTest {
 protected:
  void SetUp() override {
    KAVRIX_NEEDS(NatsServers::available(), "nats-server");
    CliTest::SetUp();
  }
  void TearDown() override {
    servers_.reset();
    if (NatsServers::available()) CliTest::TearDown();
  }
  NatsServers& servers(int nodes, const ServerAuth& auth = {}) {
    servers_ = std::make_unique<NatsServers>(work() + "/..", nodes, auth);
    return *servers_;
  }
  void boards(std::vector<std::string> serials = {kBoard}) {
    start_sim(serials);
    for (const auto& s : serials) counter(s);
  }
  std::vector<std::string> publish(const std::string& to, std::vector<std::string> more) {
    std::vector<std::string> a{"publish", "--rate", "10k", "--to", to, "--host-id", "lab 1", "--quiet"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  json runs(const std::string& from) {
    const Result r = kavrix({"list", "--from", from, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json::array();
  }
  // The recording holds every index from its first, each row with its
  // counter value, and `lost` indexes in holes of cause transport.
  void expect_complete(const std::string& file, uint64_t rows, uint64_t lost = 0, const std::string& serial = kBoard) {
    const auto b = read_h5(path(file), serial);
    ASSERT_TRUE(b) << file;
    EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
    EXPECT_EQ(b->rows(), rows);
    EXPECT_EQ(b->lost(), lost);
    for (const auto& g : b->gaps) EXPECT_EQ(g.cause, 2u) << "gap at " << g.first;
    EXPECT_EQ(b->produced, rows + lost);
    EXPECT_EQ(b->complete, 1u);
  }
  std::unique_ptr<NatsServers> servers_;
};

// Messages the stream KAVRIX at `url` holds (0 when it cannot tell).
inline uint64_t stored_messages(const std::string& url) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return 0;
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  uint64_t n = 0;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, "KAVRIX", nullptr, nullptr) == NATS_OK)
    n = info->State.Msgs;
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return n;
}

inline std::string header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  return natsMsgHeader_Get(m, key, &v) == NATS_OK && v ? v : "";
}

inline void openssl(CliTest& t, const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  Child c(args, dir, "openssl");
  EXPECT_EQ(c.wait(std::chrono::seconds(30)), 0) << c.err();
  (void)t;
}

inline void make_ca(CliTest& t, const std::string& dir, const std::string& name) {
  openssl(t, dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name});
}

}  // namespace kavrix::test
