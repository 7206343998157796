// kavrix publish into real nats-server processes, and kavrix list/record
// --from reading it back: every recording is checked conversion by
// conversion against the simulator's counter on AN1.
#include <nats/nats.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <kavrix/acq/error.hpp>
#include <kavrix/acq/nats.hpp>

#include "nats_fixture.hpp"

namespace kavrix::test {

namespace {

// Drains a remote stream to its end: AN1 of every row, the holes, and
// whether AN2 (never published in these tests) stayed 0. `slow` sleeps 2 ms
// per block, far slower than the 10 kSPS the runs are made at.
struct Drained {
  std::vector<int16_t> an1;
  std::vector<Gap> gaps;
  bool otherColumnsZero = true;
  acq::SourceEnd end;
};

Drained drain(acq::nats::RunFollower& stream, acq::Wakeup& wakeup, bool slow) {
  Drained d;
  acq::SampleRing& ring = stream.ring();
  bool ended = false;
  while (!ended) {
    const uint64_t seen = wakeup.seq();
    while (!ended) {
      auto item = ring.front();
      if (!item) break;
      if (item->kind == acq::SampleRing::Kind::End) {
        ended = true;
        d.end = ring.end();
      } else if (item->kind == acq::SampleRing::Kind::Loss) {
        d.gaps.push_back({item->first, item->count, static_cast<uint64_t>(item->cause)});
      } else {
        for (uint64_t r = 0; r < item->count; ++r) {
          d.an1.push_back(item->codes[r * acq::kChannels]);
          d.otherColumnsZero = d.otherColumnsZero && item->codes[r * acq::kChannels + 1] == 0;
        }
        if (slow) ::usleep(2000);
      }
      ring.pop();
    }
    if (!ended) wakeup.wait(seen, std::chrono::milliseconds(100));
  }
  return d;
}

TEST_F(Nats, OneServerCarriesARunThatALateConsumerRecordsWhole) {
  auto& s = servers(1);
  boards();
  const Result p = kavrix(publish(s.urls(), {"-d", kBoard, "--duration", "2"}));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.err.find("KX3A0017: 20000 conversions stored, 0 lost"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("subjects kavrix.lab~201.KX3A0017.*"), std::string::npos) << p.err;

  const json list = runs(s.urls());
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["host"], "lab 1");
  EXPECT_EQ(list[0]["serial"], kBoard);
  EXPECT_EQ(list[0]["ended"], true);
  EXPECT_EQ(list[0]["rows"], 20000);
  const std::string run = list[0]["run"];
  EXPECT_EQ(run.size(), 32u);
  EXPECT_NE(p.err.find("run " + run), std::string::npos);

  // The stream's first message describes itself.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, s.url(0).c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  natsMsg* m = nullptr;
  ASSERT_EQ(js_GetMsg(&m, js, "KAVRIX", 1, nullptr, nullptr), NATS_OK);
  EXPECT_STREQ(natsMsg_GetSubject(m), "kavrix.lab~201.KX3A0017.data");
  EXPECT_EQ(header(m, "Kavrix-Run"), run);
  EXPECT_EQ(header(m, "Kavrix-Channels"), "1,2,3,4,5,6,7,8");
  EXPECT_EQ(header(m, "Kavrix-Rate-Hz"), "10000");
  const uint64_t first = std::stoull(header(m, "Kavrix-First-Index"));
  const uint64_t count = std::stoull(header(m, "Kavrix-Count"));
  EXPECT_EQ(header(m, "Nats-Msg-Id"), run + "." + std::to_string(first) + "." + std::to_string(count));
  EXPECT_EQ(static_cast<uint64_t>(natsMsg_GetDataLength(m)), count * 8 * 2);
  EXPECT_GT(std::stoll(header(m, "Kavrix-Read-Time-Ns")), 0);
  EXPECT_FALSE(header(m, "Kavrix-Volts-Per-Code").empty());
  natsMsg_Destroy(m);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);

  // A late consumer: the run ended before it started.
  const Result r = kavrix({"record", "--from", s.urls(), "-d", kBoard, "-o", "rec.h5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("20000 conversions written, 0 lost"), std::string::npos) << r.err;
  expect_complete("rec.h5", 20000);
  const auto b = read_h5(path("rec.h5"), kBoard);
  EXPECT_DOUBLE_EQ(b->rateHz, 10000.0);
  EXPECT_EQ(b->channels.size(), 8u);
  // CSV with fewer columns, from the same run.
  const Result c = kavrix({"record", "--from", s.urls(), "-d", kBoard, "--channels", "1,3", "--samples", "100", "-o", "rec.csv"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(slurp(path("rec.csv")).find("index,time_s,AN1,AN3"), std::string::npos);
}

TEST_F(Nats, TwoRunsBackToBackAreBothComplete) {
  auto& s = servers(1);
  boards({kBoard, kOther});
  ASSERT_EQ(kavrix(publish(s.urls(), {"--all", "--samples", "5000"})).status, 0);
  const Result second = kavrix(publish(s.urls(), {"-d", kBoard, "--samples", "7000"}));
  ASSERT_EQ(second.status, 0) << second.err;
  const json list = runs(s.urls());
  ASSERT_EQ(list.size(), 3u) << list;

  // The default is the newest run; --run all writes one file per run.
  ASSERT_EQ(kavrix({"record", "--from", s.urls(), "-d", kBoard, "-o", "new.h5"}).status, 0);
  expect_complete("new.h5", 7000);
  const Result all = kavrix({"record", "--from", s.urls(), "-d", kBoard, "--run", "all", "-o", "all.h5"});
  ASSERT_EQ(all.status, 0) << all.err;
  int files = 0;
  for (const auto& x : list) {
    if (x["serial"] != kBoard) continue;
    ++files;
    expect_complete("all_" + x["run"].get<std::string>() + ".h5", x["rows"]);
  }
  EXPECT_EQ(files, 2);
  ASSERT_EQ(kavrix({"record", "--from", s.urls(), "-d", kOther, "-o", "other.h5"}).status, 0);
  expect_complete("other.h5", 5000, 0, kOther);
  const Result none = kavrix({"record", "--from", s.urls(), "-d", kBoard, "--run", "0123", "-o", "x.h5"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no run 0123 of KX3A0017"), std::string::npos) << none.err;
}

TEST_F(Nats, ThreeNodeClusterLosesNothingWhenANodeStopsWhilePublishing) {
  auto& s = servers(3);
  boards({kBoard, kOther});
  auto pub = kavrix_background(publish(s.urls(), {"--all", "--duration", "6", "--replicas", "3"}));
  ASSERT_TRUE(eventually([&] { return runs(s.urls()).size() == 2; })) << pub->err();
  // A live consumer, reading while the boards publish.
  auto rec = kavrix_background({"record", "--from", s.urls(), "-d", kBoard, "-o", "live.h5"});
  // The node stops once the live consumer has written rows.
  ASSERT_TRUE(eventually([&] {
    const auto b = read_h5(path("live.h5"), kBoard, true);
    return b && b->rows() > 0;
  })) << rec->err();
  s.stop(0);
  ASSERT_EQ(pub->wait(std::chrono::seconds(90)), 0) << pub->err();
  EXPECT_NE(pub->err().find("KX3A0017: 60000 conversions stored, 0 lost"), std::string::npos) << pub->err();
  EXPECT_NE(pub->err().find("KX3A0042: 60000 conversions stored, 0 lost"), std::string::npos) << pub->err();
  ASSERT_EQ(rec->wait(std::chrono::seconds(60)), 0) << rec->err();
  expect_complete("live.h5", 60000);
  // A consumer that starts after the node left: the cluster's remaining
  // two may still be electing the leaders the lost node held.
  Result other;
  ASSERT_TRUE(eventually([&] {
    other = kavrix({"record", "--from", s.urls(), "-d", kOther, "-o", "other.h5", "--overwrite"});
    return other.status != 1;
  }, std::chrono::seconds(60))) << other.err;
  ASSERT_EQ(other.status, 0) << other.err;
  expect_complete("other.h5", 60000, 0, kOther);
}

struct OutageCase {
  const char* name;
  const char* ringSeconds;
  bool lossExpected;
};

class Outage : public Nats, public ::testing::WithParamInterface<OutageCase> {};

// The server goes away for 2 s while the board publishes. With a window
// longer than the outage nothing is lost and nothing doubles; with a shorter
// one the overflow is a loss record of cause transport, published once the
// server is back, and the consumer's file shows exactly that hole.
TEST_P(Outage, TwoSecondsWithoutTheServer) {
  auto& s = servers(1);
  boards();
  auto pub = kavrix_background(publish(s.urls(), {"-d", kBoard, "--duration", "6", "--ring-seconds", GetParam().ringSeconds}));
  ASSERT_TRUE(eventually([&] { return runs(s.urls()).size() == 1; })) << pub->err();
  // The outage begins once the stream has acknowledged data of the run.
  ASSERT_TRUE(eventually([&] { return stored_messages(s.url(0)) > 0; })) << pub->err();
  s.stop(0);
  ::usleep(2000 * 1000);  // the outage itself: two seconds without the server
  s.start(0);
  ASSERT_TRUE(s.wait_ready(0));
  const int status = pub->wait(std::chrono::seconds(90));
  const Result r = kavrix({"record", "--from", s.urls(), "-d", kBoard, "-o", "rec.h5", "--allow-loss"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto b = read_h5(path("rec.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
  EXPECT_EQ(b->rows() + b->lost(), 60000u);
  if (!GetParam().lossExpected) {
    EXPECT_EQ(status, 0) << pub->err();
    EXPECT_EQ(b->rows(), 60000u);
    EXPECT_TRUE(b->gaps.empty());
  } else {
    EXPECT_EQ(status, 3) << pub->err();
    ASSERT_FALSE(b->gaps.empty());
    for (const auto& g : b->gaps) EXPECT_EQ(g.cause, 2u);
    EXPECT_NE(pub->err().find("transport " + std::to_string(b->lost()) + ")"), std::string::npos)
        << pub->err() << " file lost " << b->lost();
  }
}

// Names the case in test listings (ctest's names carry the parameter).
void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Nats, Outage,
                         ::testing::Values(OutageCase{"WindowRidesItOut", "30", false},
                                           OutageCase{"WindowOverflows", "0.5", true}),
                         [](const ::testing::TestParamInfo<OutageCase>& p) { return std::string(p.param.name); });

// A run followed through RunFollower, as the Python package and the scope
// follow one: a consumer far slower than the ring is waited for, so every
// conversion arrives, in order, in the published columns only; a live view
// starts near the run's end.
TEST_F(Nats, ARemoteStreamWaitsForASlowConsumerAndCanStartNearTheRunsEnd) {
  auto& s = servers(1);
  boards();
  ASSERT_EQ(kavrix(publish(s.urls(), {"-d", kBoard, "--samples", "20000", "--channels", "1,3"})).status, 0);
  namespace nats = acq::nats;
  nats::ConnectOptions co;
  co.urls = s.urls();
  auto conn = std::make_shared<nats::Connection>(co);
  const auto runs = nats::choose_runs(nats::list_runs(*conn), kBoard, "", "here");
  ASSERT_EQ(runs.size(), 1u);

  nats::ReadOptions unpublished;
  unpublished.channels = {1};
  acq::Wakeup wakeup;
  EXPECT_THROW(nats::RunFollower(conn, runs[0], unpublished, 1, wakeup), acq::Error);


  nats::RunFollower stream(conn, runs[0], {}, 0.05, wakeup);  // 500 conversions of ring
  EXPECT_EQ(stream.channels(), (std::vector<int>{0, 2}));
  const Drained all = drain(stream, wakeup, true);
  EXPECT_FALSE(all.end.failed) << all.end.error;
  EXPECT_TRUE(all.gaps.empty());
  EXPECT_EQ(all.an1.size(), 20000u);
  EXPECT_EQ(check_counter(all.an1, 1, 0, runs[0].meta.firstIndex, all.gaps), "");
  EXPECT_TRUE(all.otherColumnsZero);
  EXPECT_EQ(stream.progress().delivered, 20000u);

  // A live view of a long run starts near its end: the last 0.5 s of it.
  nats::ReadOptions tail;
  tail.tailSeconds = 0.5;
  nats::RunFollower last(conn, runs[0], tail, 1, wakeup);
  EXPECT_EQ(last.first_index(), runs[0].meta.firstIndex + 15000);
  const Drained end = drain(last, wakeup, false);
  EXPECT_FALSE(end.end.failed) << end.end.error;
  EXPECT_TRUE(end.gaps.empty());
  EXPECT_EQ(end.an1.size(), 5000u);
  EXPECT_EQ(check_counter(end.an1, 1, 0, last.first_index(), end.gaps), "");
}

// A run's pieces stored out of order with a quiet spell between (the
// publisher cut off from the servers before it could send the missing one
// again): the late piece is placed when it comes, not given up as lost.
TEST_F(Nats, APieceStoredLateAfterAQuietSpellIsPlacedNotLost) {
  auto& s = servers(1);
  namespace nats = acq::nats;
  nats::ConnectOptions co;
  co.urls = s.urls();
  auto conn = std::make_shared<nats::Connection>(co);
  nats::ensure_jet_stream(*conn, {});
  nats::RunInfo run;
  run.host = "h";
  run.serial = run.meta.serial = "KX000001";
  run.run = std::string(32, 'a');
  run.meta.channels = {0};
  run.meta.rateHz = 1000;
  run.meta.voltsPerCode = 10.0 / 32768;
  run.meta.startNs = acq::realtime_ns();

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, s.url(0).c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  auto store = [&](const char* kind, const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    natsMsg* m = nullptr;
    const std::string subject = std::string("kavrix.h.KX000001.") + kind;
    ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size())), NATS_OK);
    for (const auto& [k, v] : headers) natsMsgHeader_Set(m, k.c_str(), v.c_str());
    jsPubAck* ack = nullptr;
    EXPECT_EQ(js_PublishMsg(&ack, js, m, nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(m);
  };
  auto piece = [&](uint64_t first, uint64_t count) {
    std::vector<int16_t> codes(count);
    for (uint64_t i = 0; i < count; ++i) codes[i] = static_cast<int16_t>(first + i);
    store("data", std::string(reinterpret_cast<const char*>(codes.data()), count * 2),
          {{"Kavrix-Run", run.run}, {"Kavrix-First-Index", std::to_string(first)}, {"Kavrix-Count", std::to_string(count)},
           {"Kavrix-Channels", "1"}, {"Kavrix-Volts-Per-Code", "0.00030517578125"}, {"Kavrix-Rate-Hz", "1000"},
           {"Kavrix-Read-Time-Ns", std::to_string(acq::realtime_ns())},
           {"Nats-Msg-Id", run.run + "." + std::to_string(first) + "." + std::to_string(count)}});
  };
  piece(0, 100);
  piece(200, 100);

  acq::Wakeup wakeup;
  nats::RunFollower stream(conn, run, {}, 1, wakeup);
  ::usleep(3000 * 1000);  // the quiet spell itself: the follower must not give up the hole
  piece(100, 100);
  store("end", json{{"run", run.run}, {"first_index", 0}, {"end_index", 300}}.dump(), {});

  const Drained d = drain(stream, wakeup, false);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  EXPECT_FALSE(d.end.failed) << d.end.error;
  EXPECT_TRUE(d.gaps.empty()) << "hole at " << d.gaps.front().first;
  ASSERT_EQ(d.an1.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(d.an1[i], i) << "row " << i;
}

TEST_F(Nats, AConsumerBehindTheStreamsLimitsSeesTransportHoles) {
  auto& s = servers(1);
  boards();
  // 30000 conversions of 16 bytes into a stream that keeps 200 KiB: the
  // oldest messages are gone before the consumer comes.
  const Result p = kavrix(publish(s.urls(), {"-d", kBoard, "--samples", "30000", "--max-bytes", "200K"}));
  ASSERT_EQ(p.status, 0) << p.err;
  const Result r = kavrix({"record", "--from", s.urls(), "-d", kBoard, "-o", "rec.h5"});
  EXPECT_EQ(r.status, 3) << r.err;
  const auto b = read_h5(path("rec.h5"), kBoard);
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->gaps.empty());
  EXPECT_EQ(b->gaps.front().first, b->firstIndex);
  EXPECT_EQ(b->gaps.front().cause, 2u);
  EXPECT_GT(b->rows(), 0u);
  EXPECT_LT(b->rows(), 30000u);
  EXPECT_EQ(b->rows() + b->lost(), 30000u);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
  EXPECT_NE(r.err.find("lost (fifo 0, recorder 0, transport " + std::to_string(b->lost()) + ")"), std::string::npos) << r.err;
}

// openssl, as the test's own child; fails the test unless it exits 0.
TEST_F(Nats, BadUrlsAreRefusedWithoutShowingCredentials) {
  struct Case {
    std::string url;
    int status;
    std::string says;
  } cases[] = {
      {"nats://alice:s3cret@127.0.0.1:4222", 2, "nats://127.0.0.1:4222 holds user information"},
      {"http://127.0.0.1:4222", 2, "neither nats:// nor tls://"},
      {"nats://127.0.0.1:99999", 2, "no valid port"},
      {"nats://127.0.0.1:1", 1, "no NATS server answers at nats://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    for (const auto& args : {std::vector<std::string>{"list", "--from", c.url},
                             std::vector<std::string>{"publish", "--to", c.url, "--duration", "1"}}) {
      const Result r = kavrix(args);
      EXPECT_EQ(r.status, c.status) << c.url << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Nats, CredentialsComeFromFilesOrTheEnvironmentAndBadOnesGiveOneError) {
  // A password is taken as written: its spaces are its own; only the line
  // ending goes.
  auto& s = servers(1, {.user = "kx", .password = "pa55 word ", .token = "", .tlsCert = "", .tlsKey = "", .extra = ""});
  std::ofstream(path("good")) << "kx\npa55 word \r\n";
  std::ofstream(path("bad")) << "kx\nwrong-one\n";
  const Result none = kavrix({"list", "--from", s.urls()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("requires credentials"), std::string::npos) << none.err;
  const Result bad = kavrix({"list", "--from", s.urls(), "--user-file", path("bad")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "kavrix: the NATS server at " + s.urls() + " refused the credentials (authorization violation)\n");
  EXPECT_EQ(kavrix({"list", "--from", s.urls(), "--user-file", path("good")}).status, 0);
  ::setenv("KAVRIX_NATS_USER", "kx", 1);
  ::setenv("KAVRIX_NATS_PASSWORD", "pa55 word ", 1);
  boards();
  const Result p = kavrix(publish(s.urls(), {"-d", kBoard, "--samples", "1000"}));
  ::setenv("KAVRIX_NATS_PASSWORD", "wrong-one", 1);
  const Result wrong = kavrix({"record", "--from", s.urls(), "-d", kBoard, "-o", "x.h5"});
  ::unsetenv("KAVRIX_NATS_USER");
  ::unsetenv("KAVRIX_NATS_PASSWORD");
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("refused the credentials"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.find("wrong-one"), std::string::npos) << wrong.err;
  EXPECT_FALSE(std::filesystem::exists(path("x.h5")));
}

TEST_F(Nats, TokenAndTlsWithTheRightCaConnectAndAWrongCaFailsTheHandshake) {
  const std::string dir = work();
  make_ca(*this, dir, "ca");
  make_ca(*this, dir, "other");
  openssl(*this, dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
  std::ofstream(path("ext.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  openssl(*this, dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"});
  auto& s = servers(1, {.user = "", .password = "", .token = "t0ken", .tlsCert = path("server.pem"), .tlsKey = path("server.key"), .extra = ""});
  std::ofstream(path("token")) << "t0ken\n";
  const std::string tls = s.urls("tls", "localhost");
  const Result good = kavrix({"list", "--from", tls, "--tls-ca", path("ca.pem"), "--token-file", path("token")});
  EXPECT_EQ(good.status, 0) << good.err;
  const Result wrongCa = kavrix({"list", "--from", tls, "--tls-ca", path("other.pem"), "--token-file", path("token")});
  EXPECT_EQ(wrongCa.status, 1);
  EXPECT_NE(wrongCa.err.find("the TLS handshake with " + tls + " failed"), std::string::npos) << wrongCa.err;
  EXPECT_EQ(wrongCa.err.find("t0ken"), std::string::npos) << wrongCa.err;
  const Result notCa = kavrix({"list", "--from", tls, "--tls-ca", path("token"), "--token-file", path("token")});
  EXPECT_EQ(notCa.status, 2);
  EXPECT_NE(notCa.err.find("cannot load the TLS CA certificates from"), std::string::npos) << notCa.err;
  const Result plain = kavrix({"list", "--from", s.urls(), "--tls-ca", path("ca.pem")});
  EXPECT_EQ(plain.status, 2);
  EXPECT_NE(plain.err.find("need tls:// URLs"), std::string::npos) << plain.err;
}

}  // namespace

}  // namespace kavrix::test
