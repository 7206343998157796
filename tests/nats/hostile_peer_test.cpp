// A peer with access to the stream publishes into a live run what the
// publisher never would, writes metadata of its own, and answers the
// publisher's messages in the stream's place. Readers keep only converted
// rows and say what they refused; the publisher counts only what the
// stream stored. Also: TLS across several nodes, and the subject
// permissions the README gives for a deployment.
#include <nats/nats.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "nats_fixture.hpp"

namespace kavrix::test {

namespace {

// A client of its own, as a hostile peer would connect.
class Peer {
 public:
  explicit Peer(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~Peer() {
    if (kv_) kvStore_Destroy(kv_);
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
  }
  natsConnection* nc() { return nc_; }
  jsCtx* js() { return js_; }

  // Stores one message in the stream; the stream's own acknowledgement is awaited.
  void store(const std::string& subject, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
    natsMsg* m = nullptr;
    ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size())), NATS_OK);
    for (const auto& [k, v] : headers) natsMsgHeader_Set(m, k.c_str(), v.c_str());
    jsPubAck* ack = nullptr;
    EXPECT_EQ(js_PublishMsg(&ack, js_, m, nullptr, nullptr), NATS_OK) << subject;
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(m);
  }
  void put_meta(const std::string& key, const std::string& value) {
    if (!kv_) {
      ASSERT_EQ(js_KeyValue(&kv_, js_, "kavrix-meta"), NATS_OK);
    }
    uint64_t rev = 0;
    EXPECT_EQ(kvStore_PutString(&rev, kv_, key.c_str(), value.c_str()), NATS_OK) << key;
  }
  // A header of the newest message on `subject`.
  std::string newest_header(const std::string& subject, const char* key) {
    natsMsg* m = nullptr;
    if (js_GetLastMsg(&m, js_, "KAVRIX", subject.c_str(), nullptr, nullptr) != NATS_OK) return {};
    const std::string v = header(m, key);
    natsMsg_Destroy(m);
    return v;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

constexpr const char* kData = "kavrix.lab~201.KX3A0017.data";
constexpr const char* kLoss = "kavrix.lab~201.KX3A0017.loss";
constexpr const char* kForgedRun = "ffffffffffffffffffffffffffffffff";

TEST_F(Nats, AHostilePeerInsideALiveRunCrashesNoReaderAndPlantsOrDropsNoRow) {
  auto& s = servers(1);
  boards();
  auto pub = kavrix_background(publish(s.urls(), {"-d", kBoard, "--duration", "4"}));
  json list;
  ASSERT_TRUE(eventually([&] { return (list = runs(s.urls())).size() == 1; })) << pub->err();
  const std::string run = list[0]["run"];
  auto live = kavrix_background({"record", "--from", s.urls(), "-d", kBoard, "-o", "live.h5"});

  Peer peer(s.url(0));
  std::string vpc, rate;
  ASSERT_TRUE(eventually([&] {
    vpc = peer.newest_header(kData, "Kavrix-Volts-Per-Code");
    rate = peer.newest_header(kData, "Kavrix-Rate-Hz");
    return !vpc.empty();
  }));
  auto data = [&](const std::string& first, const std::string& count, const std::string& channels, const std::string& body) {
    peer.store(kData, body,
               {{"Kavrix-Run", run}, {"Kavrix-First-Index", first}, {"Kavrix-Count", count}, {"Kavrix-Channels", channels},
                {"Kavrix-Volts-Per-Code", vpc}, {"Kavrix-Rate-Hz", rate}, {"Kavrix-Read-Time-Ns", "1"}});
  };
  const std::string all = "1,2,3,4,5,6,7,8";
  const std::string row(16, '\x7f');  // one row of eight columns, nothing the counter makes there
  data("0", "9223372036854775808", "1", "");                // the message that crashed every reader
  data("0", "9223372036854775809", "1", std::string(2, 'x'));
  data("0", "1152921504606846976", all, "");                // 2^60 rows x 16 bytes wraps to 0
  data("0", "1152921504606846977", all, row);               // ... and to one row
  data("0", "0", all, "");
  data("0", "1", "1", std::string(2, 'x'));                 // columns other than the run's
  data("0", "1", all, row + row);                           // a count that understates the body
  data("100000000000", "1", all, row);                      // far beyond what the run can have made
  peer.store(kLoss, json{{"run", run}, {"first", 0}, {"count", 1000000000000}, {"cause", "fifo"}}.dump(), {});
  peer.store(kLoss, json{{"run", run}, {"first", 18446744073709551000ull}, {"count", 1000}, {"cause", "fifo"}}.dump(), {});

  // Metadata no publisher makes, under keys a reader will list.
  json forged = {{"host", "lab 1"},   {"serial", kBoard},       {"run", kForgedRun},       {"first_index", 0},
                 {"rate_hz", 10000.0}, {"volts_per_code", 0.0003}, {"channels", json::array()}, {"start_ns", 1}};
  peer.put_meta(std::string("lab=201.") + kBoard + "." + kForgedRun, forged.dump());
  forged["host"] = "lab\x1b]0;owned\x07";
  forged["channels"] = {0};
  peer.put_meta("lab=1B=5D0=3Bowned=07." + std::string(kBoard) + "." + kForgedRun, forged.dump());

  ASSERT_EQ(pub->wait(std::chrono::seconds(60)), 0) << pub->err();
  EXPECT_NE(pub->err().find("KX3A0017: 40000 conversions stored, 0 lost"), std::string::npos) << pub->err();
  ASSERT_EQ(live->wait(std::chrono::seconds(60)), 0) << live->err();
  expect_complete("live.h5", 40000);
  EXPECT_NE(live->err().find("messages refused"), std::string::npos) << live->err();

  // A reader that comes later meets every forged message first.
  const Result late = kavrix({"record", "--from", s.urls(), "-d", kBoard, "--run", run, "-o", "late.h5"});
  ASSERT_EQ(late.status, 0) << late.err;
  expect_complete("late.h5", 40000);
  EXPECT_NE(late.err.find("10 messages refused (first: a data message: "), std::string::npos) << late.err;

  const Result text = kavrix({"list", "--from", s.urls()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(run), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(kForgedRun), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("kavrix: skipped the run lab=201.KX3A0017." + std::string(kForgedRun) +
                          ": channels is not a list of 1 to 8 columns"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("the host is not 1 to 255 bytes of text without control characters"), std::string::npos);
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(runs(s.urls()).size(), 1u);

  const Result refused = kavrix({"record", "--from", s.urls(), "-d", kBoard, "--run", kForgedRun, "-o", "x.h5"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("run " + std::string(kForgedRun) + " of KX3A0017 cannot be read: its metadata is refused"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(path("x.h5")));
}

// The stream takes no data message (they exceed its size limit) while a
// peer answers each one at once with a bare {"seq": 1} in the stream's
// place: the publisher still counts as stored only what the stream stored.
TEST_F(Nats, APublisherCountsOnlyTheStreamsOwnAcknowledgements) {
  auto& s = servers(1);
  boards();
  Peer peer(s.url(0));
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "KAVRIX";
  const char* subjects[] = {"kavrix.>"};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgSize = 512;
  jsStreamInfo* made = nullptr;
  ASSERT_EQ(js_AddStream(&made, peer.js(), &cfg, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(made);
  natsSubscription* sub = nullptr;
  auto forge = [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
    if (const char* reply = natsMsg_GetReply(m)) natsConnection_PublishString(nc, reply, R"({"seq": 1})");
    natsMsg_Destroy(m);
  };
  ASSERT_EQ(natsConnection_Subscribe(&sub, peer.nc(), "kavrix.>", forge, nullptr), NATS_OK);

  const Result p = kavrix(publish(s.urls(), {"-d", kBoard, "--samples", "5000"}));
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  // What the stream really holds of the run.
  uint64_t stored = 0;
  for (uint64_t seq = 1;; ++seq) {
    natsMsg* m = nullptr;
    if (js_GetMsg(&m, peer.js(), "KAVRIX", seq, nullptr, nullptr) != NATS_OK) break;
    if (std::string(natsMsg_GetSubject(m)) == kData) stored += std::stoull(header(m, "Kavrix-Count"));
    natsMsg_Destroy(m);
  }
  EXPECT_LT(stored, 5000u);
  EXPECT_EQ(p.status, 1) << p.err;
  EXPECT_NE(p.err.find("the stream did not confirm the end of run"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("KX3A0017: " + std::to_string(stored) + " conversions stored, " + std::to_string(5000 - stored) +
                       " lost (fifo 0, recorder 0, transport " + std::to_string(5000 - stored) + ")"),
            std::string::npos)
      << p.err << " the stream holds " << stored;
}

// libnats checks one host name on every node it fails over to: the first
// URL's. A node whose certificate names that host too is reached when the
// first is down; one whose certificate does not is refused.
TEST_F(Nats, TlsFailsOverToANodeWhoseCertificateAlsoNamesTheFirstUrlsHost) {
  const std::string dir = work();
  make_ca(*this, dir, "ca");
  auto cert = [&](const std::string& name, const std::string& san) {
    openssl(*this, dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    std::ofstream(path(name + ".cnf")) << "subjectAltName=" << san << "\n";
    openssl(*this, dir, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                         "-out", name + ".pem", "-days", "2", "-extfile", name + ".cnf"});
  };
  cert("fits", "DNS:node2.lab,DNS:localhost");
  cert("misfit", "DNS:node2.lab,IP:127.0.0.1");
  // The first URL names a node that is down (a port nobody listens on).
  const std::string down = "tls://localhost:1,";
  for (const auto& [name, status] : {std::pair<std::string, int>{"fits", 0}, {"misfit", 1}}) {
    auto& s = servers(1, {.user = "", .password = "", .token = "", .tlsCert = path(name + ".pem"),
                          .tlsKey = path(name + ".key"), .extra = ""});
    const Result r = kavrix({"list", "--from", down + s.urls("tls", "127.0.0.1"), "--tls-ca", path("ca.pem")});
    EXPECT_EQ(r.status, status) << name << ": " << r.err;
    if (status == 1) {
      EXPECT_NE(r.err.find("TLS handshake"), std::string::npos) << r.err;
    }
  }
}

// The README's subject permissions: a publisher and a reader each do their
// job; the reader can neither publish into a run nor answer a publisher.
TEST_F(Nats, TheReadmesPermissionsLetEachRoleDoItsJobAndNoMore) {
  std::ifstream in(KAVRIX_PERMISSIONS_CONF);
  std::stringstream conf;
  conf << in.rdbuf();
  ASSERT_FALSE(conf.str().empty());
  ::setenv("KAVRIX_PUBLISHER_PASSWORD", "pub-secret", 1);
  ::setenv("KAVRIX_READER_PASSWORD", "read-secret", 1);
  auto& s = servers(1, {.user = "", .password = "", .token = "", .tlsCert = "", .tlsKey = "", .extra = conf.str()});
  std::ofstream(path("publisher")) << "publisher\npub-secret\n";
  std::ofstream(path("reader")) << "reader\nread-secret\n";
  boards();
  const Result p = kavrix(publish(s.urls(), {"-d", kBoard, "--samples", "5000", "--user-file", path("publisher")}));
  ASSERT_EQ(p.status, 0) << p.err;
  const Result r = kavrix({"record", "--from", s.urls(), "-d", kBoard, "-o", "rec.h5", "--user-file", path("reader")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_complete("rec.h5", 5000);
  // The reader's own publications into the run and onto the reply prefix
  // are refused by the server.
  natsOptions* o = nullptr;
  ASSERT_EQ(natsOptions_Create(&o), NATS_OK);
  natsOptions_SetURL(o, s.url(0).c_str());
  natsOptions_SetUserInfo(o, "reader", "read-secret");
  static std::atomic<int> violations{0};
  natsOptions_SetErrorHandler(
      o, [](natsConnection*, natsSubscription*, natsStatus err, void*) { violations += err == NATS_NOT_PERMITTED; },
      nullptr);
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_Connect(&nc, o), NATS_OK);
  int expected = 0;
  for (const char* subject : {kData, "_KAVRIX_INBOX.x.1"}) {
    EXPECT_EQ(natsConnection_PublishString(nc, subject, "{\"seq\": 1}"), NATS_OK);
    ++expected;
    EXPECT_TRUE(eventually([&] { return violations.load() >= expected; }, std::chrono::seconds(5))) << subject;
  }
  natsConnection_Destroy(nc);
  natsOptions_Destroy(o);
  ::unsetenv("KAVRIX_PUBLISHER_PASSWORD");
  ::unsetenv("KAVRIX_READER_PASSWORD");
}

}  // namespace

}  // namespace kavrix::test
