// kavrix publish at its edges: a board that fails to start among several,
// one signal ending several boards, version texts that are not UTF-8, and
// a run whose publisher was killed, which its readers give up.
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "nats_fixture.hpp"

namespace kavrix::test {

namespace {

// Sets an environment variable for the children started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

int lines_starting(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    const auto nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

// The second board fails to start (its FIFO status request fails) after
// the first one publishes: the command ends with status 1 and one line
// naming it, and the first board's run is ended in the stream, not left
// open.
TEST_F(Nats, ABoardThatFailsToStartEndsAPublicationOfSeveralWithOneLine) {
  auto& s = servers(1);
  boards({kBoard, kOther});
  sim({"fault", kOther, "fail", "--code", "220040", "--count", "0"});
  auto pub = kavrix_background(publish(s.urls(), {"-d", kBoard, "-d", kOther, "--continuous"}));
  ASSERT_EQ(pub->wait(std::chrono::seconds(40)), 1) << pub->err();
  const std::string err = pub->err();
  EXPECT_EQ(lines_starting(err, "kavrix: "), 1) << err;
  EXPECT_NE(err.find("kavrix: board KX3A0042"), std::string::npos) << err;
  EXPECT_NE(err.find("FIFO status"), std::string::npos) << err;
  const json list = runs(s.urls());
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["serial"], kBoard);
  EXPECT_EQ(list[0]["ended"], true) << list;
}

// One SIGINT ends a publication of two boards cleanly, each run ended.
TEST_F(Nats, OneSignalEndsAPublicationOfSeveralBoards) {
  auto& s = servers(1);
  boards({kBoard, kOther});
  auto pub = kavrix_background(publish(s.urls(), {"-d", kBoard, "-d", kOther, "--continuous"}));
  ASSERT_TRUE(eventually([&] { return runs(s.urls()).size() == 2; })) << pub->err();
  ASSERT_TRUE(eventually([&] { return stored_messages(s.url(0)) >= 2; })) << pub->err();
  pub->signal(SIGINT);
  ASSERT_EQ(pub->wait(std::chrono::seconds(40)), 0) << pub->err();
  EXPECT_EQ(lines_starting(pub->err(), "KX3A0017: "), 2) << pub->err();  // the start line and the summary
  EXPECT_NE(pub->err().find(", stopped"), std::string::npos) << pub->err();
  for (const auto& run : runs(s.urls())) EXPECT_EQ(run["ended"], true) << run;
}

// Version texts that are not UTF-8 go into the run's metadata repaired, so
// that readers take the run and record it with the same texts.
TEST_F(Nats, VersionTextsThatAreNotUtf8ArePublishedRepaired) {
  auto& s = servers(1);
  boards();
  sim({"set", kBoard, "--hex", "--firmware-version", "4b5838ff0a56c0"});  // "KX8\xFF\nV\xC0"
  const Result p = kavrix(publish(s.urls(), {"-d", kBoard, "--samples", "1000"}));
  ASSERT_EQ(p.status, 0) << p.err;
  const Result r = kavrix({"record", "--from", s.urls(), "-d", kBoard, "-o", "v.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json side = json::parse(slurp(path("v.bin.json")));
  EXPECT_EQ(side.at("firmware_version"), "KX8\uFFFD\uFFFDV\uFFFD");
}

// A publisher killed mid-run: a reader asking for 5 s of it gets what was
// stored, then, once neither data nor a refresh of the run's metadata came
// for the (shortened) window, ends with status 1 and one line, the rest of
// the 5 s counted as transport loss.
TEST_F(Nats, ARunWhosePublisherWasKilledEndsForItsReaders) {
  auto& s = servers(1);
  boards();
  ScopedEnv window("KAVRIX_NATS_ABANDON_S", "3");
  auto pub = kavrix_background(publish(s.urls(), {"-d", kBoard, "--continuous"}));
  ASSERT_TRUE(eventually([&] { return stored_messages(s.url(0)) >= 2; })) << pub->err();
  pub->signal(SIGKILL);
  pub->wait();
  ASSERT_EQ(runs(s.urls()).at(0)["ended"], false);

  auto rec = kavrix_background({"record", "--from", s.urls(), "-d", kBoard, "--duration", "5", "-o", "dead.h5"});
  ASSERT_EQ(rec->wait(std::chrono::seconds(30)), 1) << rec->err();
  const std::string err = rec->err();
  EXPECT_EQ(lines_starting(err, "kavrix: "), 1) << err;
  EXPECT_NE(err.find("its publisher is gone (no data and no refresh for 3 s)"), std::string::npos) << err;
  EXPECT_NE(err.find(", source_failed"), std::string::npos) << err;
  const auto b = read_h5(path("dead.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
  EXPECT_GT(b->rows(), 0u);
  EXPECT_EQ(b->rows() + b->lost(), 50000u);
  EXPECT_GT(b->lostTransport, 0u);
  for (const auto& g : b->gaps) EXPECT_EQ(g.cause, 2u) << "gap at " << g.first;
  EXPECT_EQ(b->complete, 1u);
  EXPECT_EQ(b->endReason, "source_failed");
  EXPECT_EQ(b->requested, 50000u);
}

// A run whose board makes nothing for longer than the window (io mode,
// no trigger) is kept open by its publisher's refreshes: the reader is
// still there when conversions come, and ends with the run.
TEST_F(Nats, ALiveRunWithoutDataIsKeptOpenByItsRefreshes) {
  auto& s = servers(1);
  boards();
  ScopedEnv window("KAVRIX_NATS_ABANDON_S", "2");
  auto pub = kavrix_background(
      {"publish", "--to", s.urls(), "--quiet", "-d", kBoard, "--mode", "io", "--continuous"});
  ASSERT_TRUE(eventually([&] { return runs(s.urls()).size() == 1; })) << pub->err();
  auto rec = kavrix_background({"record", "--from", s.urls(), "-d", kBoard, "-o", "quiet.csv"});
  ::usleep(4000 * 1000);  // the quiet spell itself: twice the window without data
  ASSERT_EQ(rec->wait(std::chrono::milliseconds(0)), -2) << rec->err();
  for (int i = 0; i < 3; ++i) sim({"trigger", kBoard});
  ASSERT_TRUE(eventually([&] { return stored_messages(s.url(0)) >= 1; })) << pub->err();
  pub->signal(SIGINT);
  ASSERT_EQ(pub->wait(std::chrono::seconds(40)), 0) << pub->err();
  ASSERT_EQ(rec->wait(std::chrono::seconds(30)), 0) << rec->err();
  EXPECT_EQ(rec->err().find("kavrix: "), std::string::npos) << rec->err();
  EXPECT_NE(rec->err().find("KX3A0017: 3 conversions written, 0 lost"), std::string::npos) << rec->err();
  EXPECT_NE(slurp(path("quiet.csv")).find("# end_reason: finished\n"), std::string::npos);
}

}  // namespace

}  // namespace kavrix::test
