// What a hostile peer can put into the stream or the bucket, decoded
// without a server: every case is either a value that cannot be wrong or a
// refusal, and the reorder stage cannot be made to drop genuine rows.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nats_replay.hpp"
#include "nats_wire.hpp"
#ifdef KAVRIX_HAVE_NATS
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/nats.hpp"
#endif

namespace kavrix::acq::nats {
namespace {

using json = nlohmann::json;

// Times are fixed nanosecond counts, so the limits worked out from them do not move with the clock
// of the machine that runs the tests.
constexpr int64_t kStart = 1'700'000'000'000'000'000;
constexpr int64_t kNow = kStart + 10'000'000'000;  // ten seconds into the run
// Run ids are 32 lower-case hex digits; the cases below with upper-case letters or 31 digits are
// refused.
constexpr const char* kRun = "0123456789abcdef0123456789abcdef";

// A run of AN1 and AN3 at 10 kSPS from index 50: by kNow it can have
// reached 50 + 10 000 x 10 x 1.01 + 2^20 = 1 149 626.
RunInfo the_run() {
  RunInfo r;
  r.host = "lab 1";
  r.serial = "KX3A0017";
  r.run = kRun;
  r.meta.serial = r.serial;
  r.meta.firstIndex = 50;
  r.meta.rateHz = 10000;
  // 10 / 32768 is exactly 0.00030517578125 in binary, so it equals the header text in DataMsg
  // without any rounding.
  r.meta.voltsPerCode = 10.0 / 32768;
  r.meta.rangeV = 10;
  r.meta.oversampling = 4;
  // Channels count from zero here but from one in the data header: {0, 2} is the header's "1,3". A
  // test that changes one has to change the other.
  r.meta.channels = {0, 2};
  r.meta.startNs = kStart;
  r.meta.libraryVersion = "4.1.0";
  // A byte other than zero, so that the round trip below has something to compare in config.
  r.meta.config[0] = 0xab;
  return r;
}

// Sample values as they travel: two bytes each, low byte first. The value -2 is 0xFFFE and becomes
// FE FF; going through uint16_t first keeps the shift from dragging the sign along.
std::string body_of(std::vector<int16_t> values) {
  std::string b;
  for (int16_t v : values) {
    b += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    b += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return b;
}

// A message that decodes as it stands, so a test changes just what it is about. The body holds
// four values, which is two rows of the run's two channels, or 8 bytes, and agrees with count "2".
struct DataMsg {
  std::string run = kRun, first = "100", count = "2", channels = "1,3", vpc = "0.00030517578125", rate = "10000",
              time = "123";
  std::string body = body_of({1, -2, 3, -4});
  // The braces fill the headers by position, so this order has to stay that of the DataHeaders
  // members. The time is a parameter because the highest index accepted grows with it.
  Decoded<DataPiece> decode(int64_t now = kNow) const {
    return decode_data({run, first, count, channels, vpc, rate, time}, body, the_run(), now);
  }
};

TEST(NatsWire, AGoodDataMessagePlacesEachPublishedColumnAndNothingElse) {
  const auto d = DataMsg{}.decode();
  ASSERT_TRUE(d) << d.refusal;
  EXPECT_EQ(d.value->first, 100u);
  EXPECT_EQ(d.value->count, 2u);
  EXPECT_EQ(d.value->hostNs, 123);
  // Decoded rows are kChannels wide whatever was published. The body's 1, -2 land in columns 0 and
  // 2 of the first row and 3, -4 in the same columns of the second; columns the run does not
  // publish hold 0.
  const std::vector<int16_t> rows = {1, 0, -2, 0, 0, 0, 0, 0, 3, 0, -4, 0, 0, 0, 0, 0};
  EXPECT_EQ(d.value->codes, rows);

  // A well-formed message of another run is neither a value nor an error: foreign is set and the
  // refusal stays empty, so a reader can pass over it without reporting anything.
  DataMsg other;
  other.run = "fedcba9876543210fedcba9876543210";
  const auto f = other.decode();
  EXPECT_FALSE(f);
  EXPECT_TRUE(f.foreign);
  EXPECT_TRUE(f.refusal.empty());
}

TEST(NatsWire, DataMessagesThatLieAboutTheirSizeOrDifferFromTheRunAreRefused) {
  const std::string u64max = std::to_string(std::numeric_limits<uint64_t>::max());
  // A row here is two channels of two bytes. 2^62 rows would be 2^64 bytes, which wraps to 0 and
  // matches an empty body; 2^62+1 rows wrap to 4, the length of one row. In the case with one
  // channel, count 4 makes the body's 8 bytes fit, so only the channel list can give it away.
  struct Case {
    const char* what;
    void (*change)(DataMsg&);
  } cases[] = {
      // Claims whose row size times count wraps to the body's length.
      {"2^62 rows claimed, empty body", [](DataMsg& m) { m.count = "4611686018427387904", m.body.clear(); }},
      {"2^62+1 rows claimed, one row", [](DataMsg& m) { m.count = "4611686018427387905", m.body = body_of({7, 7}); }},
      {"2^63 rows claimed, empty body", [](DataMsg& m) { m.count = "9223372036854775808", m.body.clear(); }},
      {"2^63+1 rows claimed, one row", [](DataMsg& m) { m.count = "9223372036854775809", m.body = body_of({7, 7}); }},
      {"count 0, empty body", [](DataMsg& m) { m.count = "0", m.body.clear(); }},
      {"count one more than the body", [](DataMsg& m) { m.count = "3"; }},
      {"half a row", [](DataMsg& m) { m.count = "1", m.body = body_of({7}); }},
      {"count -1", [](DataMsg& m) { m.count = "-1"; }},
      {"count with a space", [](DataMsg& m) { m.count = " 2"; }},
      {"count missing", [](DataMsg& m) { m.count.clear(); }},
      {"channels none", [](DataMsg& m) { m.channels.clear(); }},
      {"channel 0", [](DataMsg& m) { m.channels = "0,3"; }},
      {"channel 9", [](DataMsg& m) { m.channels = "1,9"; }},
      {"channel twice", [](DataMsg& m) { m.channels = "1,1"; }},
      {"channels in another order", [](DataMsg& m) { m.channels = "3,1"; }},
      {"channels other than the run's", [](DataMsg& m) { m.channels = "1,2"; }},
      {"one channel of the run's two", [](DataMsg& m) { m.channels = "1", m.count = "4"; }},
      {"a trailing comma", [](DataMsg& m) { m.channels = "1,3,"; }},
      {"volts per code of another range", [](DataMsg& m) { m.vpc = "0.000152587890625"; }},
      {"volts per code NaN", [](DataMsg& m) { m.vpc = "nan"; }},
      {"rate negative", [](DataMsg& m) { m.rate = "-10000"; }},
      {"rate NaN", [](DataMsg& m) { m.rate = "nan"; }},
      {"rate huge", [](DataMsg& m) { m.rate = "1e300"; }},
      {"read time not a number", [](DataMsg& m) { m.time = "12x"; }},
      {"run id not hex", [](DataMsg& m) { m.run = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"before the run's first index", [](DataMsg& m) { m.first = "49"; }},
      {"beyond what the run can have reached", [](DataMsg& m) { m.first = "1149625"; }},
      {"an index that wraps", [](DataMsg& m) { m.first = "18446744073709551615"; }},
  };
  for (const auto& c : cases) {
    // A fresh message for each case, so changes do not add up from one case to the next.
    DataMsg m;
    c.change(m);
    const auto d = m.decode();
    EXPECT_FALSE(d) << c.what;
    // A false result alone would not do: a broken message of this run taken for a foreign one
    // would be skipped without a word.
    EXPECT_FALSE(d.foreign) << c.what;
    EXPECT_FALSE(d.refusal.empty()) << c.what;
  }
  // The last conversion the run can have made by now is still taken.
  DataMsg edge;
  // Two rows from 1149624 end at 1149626, exactly the limit, which is exclusive. One index later,
  // as in the case above, the end is 1149627 and the message is refused.
  edge.first = "1149624";
  EXPECT_TRUE(edge.decode()) << edge.decode().refusal;
}

// The metadata as a publisher stores it, with one field changed.
std::string meta_with(const std::function<void(json&)>& change) {
  const RunInfo r = the_run();
  // No refresh time is passed, so it reads back as 0 unless the change adds one.
  json j = meta_json(r.meta, r.host, r.run);
  change(j);
  return j.dump();
}

// decode_run() takes the entry's key along with its value, so a test that changes the host, serial
// or run needs a key that follows the change.
std::string key_of(const RunInfo& r) { return meta_key(r.host, r.serial, r.run); }

TEST(NatsWire, RunMetadataRoundTripsAndItsEndIsRead) {
  const RunInfo r = the_run();
  const std::string value = meta_with([](json& j) {
    // The numbers agree with each other: indexes 50 to 20050 are 20000 conversions, of which 19000
    // came as rows and 1000 were lost.
    j["end"] = {{"end_index", 20050}, {"rows", 19000}, {"lost_fifo", 1000}, {"lost_recorder", 0}, {"lost_transport", 0}};
  });
  const auto d = decode_run(key_of(r), value, kNow);
  ASSERT_TRUE(d) << d.refusal;
  const RunInfo& got = *d.value;
  EXPECT_EQ(got.host, r.host);
  EXPECT_EQ(got.serial, r.serial);
  EXPECT_EQ(got.run, r.run);
  EXPECT_EQ(got.meta.firstIndex, 50u);
  EXPECT_EQ(got.meta.rateHz, r.meta.rateHz);
  EXPECT_EQ(got.meta.voltsPerCode, r.meta.voltsPerCode);
  EXPECT_EQ(got.meta.channels, r.meta.channels);
  EXPECT_EQ(got.meta.oversampling, 4);
  EXPECT_EQ(got.meta.startNs, kStart);
  EXPECT_EQ(got.meta.libraryVersion, "4.1.0");
  EXPECT_EQ(got.meta.config, r.meta.config);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.endIndex, 20050u);
  EXPECT_EQ(got.totals.rows, 19000u);
  // Slot 0 of the losses is the FIFO's, filled from "lost_fifo".
  EXPECT_EQ(got.totals.lost[0], 1000u);
}

// A publisher's refresh time comes back as written; metadata without it (a
// publisher that does not refresh) reads as 0.
TEST(NatsWire, RunMetadataCarriesThePublishersRefresh) {
  const RunInfo r = the_run();
  const auto fresh = decode_run(key_of(r), meta_json(r.meta, r.host, r.run, kNow).dump(), kNow);
  ASSERT_TRUE(fresh) << fresh.refusal;
  // The refresh time equals the time of decoding here, so a publisher that refreshed this very
  // moment is accepted.
  EXPECT_EQ(fresh.value->aliveNs, kNow);
  const auto old = decode_run(key_of(r), meta_json(r.meta, r.host, r.run).dump(), kNow);
  ASSERT_TRUE(old) << old.refusal;
  EXPECT_EQ(old.value->aliveNs, 0);
}

TEST(NatsWire, RunMetadataOutsideWhatAPublisherMakesIsRefused) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
  } cases[] = {
      {"channels empty", [](json& j) { j["channels"] = json::array(); }},
      {"channel -100000000", [](json& j) { j["channels"] = {-100000000}; }},
      {"channel 100", [](json& j) { j["channels"] = {100}; }},
      {"channel 8 (AN9)", [](json& j) { j["channels"] = {0, 8}; }},
      {"channel twice", [](json& j) { j["channels"] = {2, 2}; }},
      {"channels not a list", [](json& j) { j["channels"] = "0,2"; }},
      {"rate negative", [](json& j) { j["rate_hz"] = -1.0; }},
      {"rate huge", [](json& j) { j["rate_hz"] = 1e300; }},
      {"rate as text", [](json& j) { j["rate_hz"] = "10000"; }},
      {"rate missing", [](json& j) { j.erase("rate_hz"); }},
      {"volts per code 0", [](json& j) { j["volts_per_code"] = 0.0; }},
      {"oversampling 0", [](json& j) { j["oversampling"] = 0; }},
      {"oversampling 65", [](json& j) { j["oversampling"] = 65; }},
      {"first index 2^63", [](json& j) { j["first_index"] = uint64_t{1} << 63; }},
      {"run id upper-case", [](json& j) { j["run"] = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"run id of 31 digits", [](json& j) { j["run"] = "0123456789abcdef0123456789abcde"; }},
      {"serial empty", [](json& j) { j["serial"] = ""; }},
      {"serial of 9 characters", [](json& j) { j["serial"] = "KX3A00170"; }},
      {"serial with an escape sequence", [](json& j) { j["serial"] = "KX\x1b[2J"; }},
      {"host with an escape sequence", [](json& j) { j["host"] = "lab\x1b]0;owned\x07"; }},
      {"host of 256 bytes", [](json& j) { j["host"] = std::string(256, 'h'); }},
      {"host with a C1 control", [](json& j) { j["host"] = "lab\xc2\x9b"; }},
      {"a version text that forges a CSV line", [](json& j) { j["firmware_version"] = "1.0\n# gap first=0 count=9"; }},
      {"alive_ns 0", [](json& j) { j["alive_ns"] = 0; }},
      {"alive_ns negative", [](json& j) { j["alive_ns"] = -5; }},
      {"alive_ns as text", [](json& j) { j["alive_ns"] = "1700000000000000000"; }},
      {"config not hex", [](json& j) { j["config"] = "zz"; }},
      {"config too long", [](json& j) { j["config"] = std::string(42, 'a'); }},
      {"not an object", [](json& j) { j = json::array({1, 2}); }},
      {"end beyond what the run can have reached", [](json& j) {
         // The index is far above the 1 149 626 this run can have reached by kNow.
         j["end"] = {{"end_index", 1000000000000}, {"rows", 0}, {"lost_fifo", 0}, {"lost_recorder", 0}, {"lost_transport", 0}};
       }},
      {"end before the first index", [](json& j) {
         // The run starts at index 50, so an end at 10 would give it a negative length.
         j["end"] = {{"end_index", 10}, {"rows", 0}, {"lost_fifo", 0}, {"lost_recorder", 0}, {"lost_transport", 0}};
       }},
      {"end with more rows than indexes", [](json& j) {
         // From 50 to 150 there are 100 indexes, so 101 rows cannot fit even with nothing lost.
         j["end"] = {{"end_index", 150}, {"rows", 101}, {"lost_fifo", 0}, {"lost_recorder", 0}, {"lost_transport", 0}};
       }},
  };
  for (const auto& c : cases) {
    const std::string value = meta_with(c.change);
    // The key the entry would have, so that only the changed field decides.
    const json j = json::parse(value, nullptr, false);
    std::string key = key_of(the_run());
    // value() throws on anything but an object, so the array case must stop at is_object() and
    // keeps the key of the unchanged run. The other cases get a key built from their own fields,
    // otherwise a mismatch of key and value could refuse them before the changed field is looked
    // at.
    if (j.is_object() && j.value("host", "").size() <= 256 && j.value("serial", "").size() < 64)
      key = meta_key(j.value("host", ""), j.value("serial", ""), j.value("run", ""));
    const auto d = decode_run(key, value, kNow);
    EXPECT_FALSE(d) << c.what;
    EXPECT_FALSE(d.refusal.empty()) << c.what;
  }
  const RunInfo r = the_run();
  EXPECT_FALSE(decode_run("lab~201.KX3A0017." + r.run, meta_with([](json&) {}), kNow)) << "a key of another run";
  // Text that breaks off must come back as a refusal; an exception leaving decode_run() would fail
  // the test.
  EXPECT_FALSE(decode_run(key_of(r), "{\"run\": ", kNow)) << "cut JSON";
}

TEST(NatsWire, LossAndEndRecordsMustLieWithinTheRun) {
  const RunInfo run = the_run();
  // The parameter is a json, so the braced pairs at the calls below turn into objects.
  auto loss = [&](json j) { return decode_loss(j.dump(), run, kNow); };
  const auto good = loss({{"run", kRun}, {"first", 200}, {"count", 30}, {"cause", "fifo"}});
  ASSERT_TRUE(good) << good.refusal;
  EXPECT_EQ(good.value->first, 200u);
  EXPECT_EQ(good.value->count, 30u);
  EXPECT_EQ(good.value->cause, LossCause::Fifo);
  // The run id decides before the range does: index 1 lies before this run's start at 50, yet the
  // record is foreign and not refused.
  EXPECT_TRUE(loss({{"run", "fedcba9876543210fedcba9876543210"}, {"first", 1}, {"count", 1}, {"cause", "fifo"}}).foreign);
  // Sums that wrap are the sharp cases. 200 plus 2^64-1 gives 199 and 2^64-1 plus 2 gives 1, both
  // below the limit, so comparing the plain sum would accept them. A record without a run id is
  // refused too, since nothing shows that it belongs to another run.
  const json bad[] = {
      {{"run", kRun}, {"first", 200}, {"count", 1000000000000}, {"cause", "fifo"}},
      {{"run", kRun}, {"first", 200}, {"count", std::numeric_limits<uint64_t>::max()}, {"cause", "fifo"}},
      {{"run", kRun}, {"first", std::numeric_limits<uint64_t>::max()}, {"count", 2}, {"cause", "fifo"}},
      {{"run", kRun}, {"first", 200}, {"count", 0}, {"cause", "fifo"}},
      {{"run", kRun}, {"first", 200}, {"count", -5}, {"cause", "fifo"}},
      {{"run", kRun}, {"first", 200}, {"count", 5}, {"cause", "gremlins"}},
      {{"run", kRun}, {"first", 200}, {"count", 5}},
      {{"first", 200}, {"count", 5}, {"cause", "fifo"}},
  };
  for (const auto& j : bad) {
    const auto d = loss(j);
    EXPECT_FALSE(d) << j;
    EXPECT_FALSE(d.foreign) << j;
  }
  EXPECT_EQ(*decode_end(json{{"run", kRun}, {"end_index", 20050}}.dump(), run, kNow).value, 20050u);
  EXPECT_FALSE(decode_end(json{{"run", kRun}, {"end_index", 1000000000000}}.dump(), run, kNow));
  // One below the first index; an end equal to the first index would be an empty run.
  EXPECT_FALSE(decode_end(json{{"run", kRun}, {"end_index", 49}}.dump(), run, kNow));
  // A run without a fixed rate has no extent to check against.
  RunInfo paced = run;
  // The limit is rate times elapsed time plus a margin, so rate 0 gives none, and the end index
  // refused above is now accepted.
  paced.meta.rateHz = 0;
  EXPECT_TRUE(decode_end(json{{"run", kRun}, {"end_index", 1000000000000}}.dump(), paced, kNow));
}

TEST(NatsWire, OnlyTheStreamsOwnAcknowledgementCounts) {
  EXPECT_EQ(*decode_ack(R"({"stream":"KAVRIX","seq":17})", "KAVRIX").value, 17u);
  // A duplicate still counts as acknowledged, because the stream already holds the message.
  EXPECT_TRUE(decode_ack(R"({"stream":"KAVRIX","seq":17,"duplicate":true})", "KAVRIX"));
  // The entry with an error also names the right stream and a valid sequence number, so the error
  // field alone must refuse it. The last two are not JSON at all.
  for (const char* forged : {R"({"seq": 1})", R"({"stream":"OTHER","seq":1})", R"({"stream":"KAVRIX","seq":0})",
                             R"({"stream":"KAVRIX","seq":-1})", R"({"stream":"KAVRIX","seq":"1"})",
                             R"({"error":{"code":503},"stream":"KAVRIX","seq":1})", "+OK", ""})
    EXPECT_FALSE(decode_ack(forged, "KAVRIX")) << forged;
}

TEST(NatsWire, TextFromTheNetworkIsPrintedWithItsControlsEscaped) {
  // The escape byte turns into four plain characters, so a terminal shows the sequence instead of
  // obeying it.
  EXPECT_EQ(printable_text("lab\x1b[2J"), "lab\\x1B[2J");
  EXPECT_EQ(printable_text("Ωmega 实验室"), "Ωmega 实验室");
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // The byte 0xFF occurs nowhere in UTF-8, so it is escaped by itself.
  EXPECT_EQ(printable_text("a\xff" "b"), "a\\xFFb");
  // C2 9B is valid UTF-8 for U+009B, a control that some terminals treat like ESC [, so checking
  // the encoding alone would let it through.
  EXPECT_EQ(printable_text("\xc2\x9b" "1m"), "\\xC2\\x9B1m");
  EXPECT_EQ(printable_text("\xe2\x82"), "\\xE2\\x82");  // cut sequence
  // A dot separates the tokens of a NATS subject, so it may not appear inside one; each replaced
  // character becomes a tilde and its two hex digits, which makes the way back exact.
  EXPECT_EQ(escape_token("../x y"), "~2E~2E~2Fx~20y");
  EXPECT_EQ(unescape_token("~2E~2E~2Fx~20y"), "../x y");
}

// Records what the reorder stage hands on.
struct RecordingSink : Sink {
  // Pairs of first index and count, in the order they were handed on.
  std::vector<std::pair<uint64_t, uint64_t>> blocks, holes;
  void begin(const std::vector<BoardMeta>&) override {}
  void block(std::size_t, const Block& b) override { blocks.emplace_back(b.first, b.count); }
  void loss(std::size_t, const Loss& l) override { holes.emplace_back(l.first, l.count); }
  void flush() override {}
  void finish(const std::vector<BoardTotals>&, FileEnd) override {}
};

Piece rows(uint64_t n) {
  Piece p;
  p.count = n;
  // Sized as a full-width block, kChannels codes to a row; the test looks at indexes and counts,
  // so the value 1 has no meaning.
  p.codes.assign(n * kChannels, 1);
  return p;
}

TEST(NatsReplay, CopiesOfAPieceBehindAHoleNeitherCrowdItOutNorDropTheHolesRows) {
  RecordingSink sink;
  Replay replay(sink, 0, std::nullopt);
  // 16 KB behind a hole, sent 5000 times (80 MB if each copy were counted).
  for (int i = 0; i < 5000; ++i) replay.add(100, rows(1000));
  // The copies must not use up the room for waiting pieces: a peer repeating one message could
  // otherwise force the hole at 0 to 99 to be given up while its rows are still on their way.
  EXPECT_FALSE(replay.crowded());
  EXPECT_TRUE(replay.gap());
  // These rows fill the hole, so place() can hand on 0 to 99 and then the waiting piece from 100,
  // which brings next() to 100 + 1000 = 1100.
  replay.add(0, rows(100));
  replay.place(false);
  EXPECT_FALSE(replay.gap());
  EXPECT_EQ(replay.next(), 1100u);
  EXPECT_TRUE(sink.holes.empty());
  // 1100 and not millions: the 5000 copies count as one piece in the totals as well.
  EXPECT_EQ(replay.totals().rows, 1100u);
}

#ifdef KAVRIX_HAVE_NATS
TEST(NatsUrls, Ipv6LiteralsKeepTheirBracketsAndPort) {
  // The colons inside the brackets belong to the address; only one after the closing bracket
  // starts a port. Without a port, the NATS default 4222 is filled in.
  EXPECT_EQ(parse_urls("nats://[::1]:4223,tls://[fe80::1]"),
            (std::vector<std::string>{"nats://[::1]:4223", "tls://[fe80::1]:4222"}));
  // A bracket left open, text after the bracket that is no port, and port 0 each have to throw.
  for (const char* bad : {"nats://[::1", "nats://[::1]x", "nats://[::1]:0"})
    EXPECT_THROW(parse_urls(bad), Error) << bad;
}
#endif

}  // namespace
}  // namespace kavrix::acq::nats
