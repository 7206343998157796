// Recording in the triggered modes against the simulator: in io mode each
// trigger makes one conversion and --duration is wall time; in level +
// periodic mode nothing is stored until the compare channel meets the
// level (or a trigger comes), then every conversion is.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli_fixture.hpp"
#include "recording_check.hpp"

namespace kavrix::test {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
constexpr const char* kBoard = "KX3A0017";

class TriggerModes : public CliTest {
 protected:
  bool sampling() { return json::parse(sim({"stats", kBoard, "--json"})).at("sampling").get<bool>(); }
};

// CSV data rows (not '#' lines, not the header) of `text`.
std::vector<std::string> csv_rows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#' && line.rfind("index,", 0) != 0) rows.push_back(line);
  return rows;
}

TEST_F(TriggerModes, IoModeStoresOneConversionPerTriggerForAWallTimeDuration) {
  start_sim({kBoard});
  counter(kBoard);
  for (const std::string file : {"io.h5", "io.csv"}) {
    SCOPED_TRACE(file);
    const auto t0 = std::chrono::steady_clock::now();
    auto child = kavrix_background({"record", "-d", kBoard, "--mode", "io", "--edge", "falling", "--duration", "3",
                                    "-o", file});
    ASSERT_TRUE(eventually([&] { return sampling(); }));
    for (int i = 0; i < 5; ++i) sim({"trigger", kBoard});
    // Ends by itself once the wall time is up, with exactly the triggered conversions.
    ASSERT_EQ(child->wait(), 0) << child->err();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_NE(child->err().find("5 conversions written, 0 lost"), std::string::npos) << child->err();
    EXPECT_NE(child->err().find("triggered"), std::string::npos) << child->err();
    EXPECT_EQ(child->err().find("stopped"), std::string::npos) << child->err();
    EXPECT_FALSE(sampling());
    // A wall-time end is the planned end; no count was asked for.
    EXPECT_EQ(read_end(path(file)), (StoredEnd{"finished", 0, true}));
  }
  const auto b = read_h5(path("io.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rows(), 5u);
  EXPECT_EQ(b->rateHz, 0.0);
  EXPECT_EQ(b->complete, 1u);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
  // CSV rows carry their index and an empty time_s: there is no rate to count it from.
  const auto rows = csv_rows(slurp(path("io.csv")));
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].rfind(std::to_string(i) + ",,", 0), 0u) << rows[i];
  // The settings stay on the board.
  const json cfg = json::parse(kavrix({"config", "-d", kBoard, "--json"}).out);
  EXPECT_EQ(cfg.at("mode"), "io");
  EXPECT_EQ(cfg.at("edge"), "falling");
}

struct LevelCase {
  std::string cond;
  double before;                // AN2 volts while the level trigger waits
  std::optional<double> after;  // AN2 volts that meet the level; none: a trigger starts it
};

TEST_F(TriggerModes, LevelPlusPeriodicStoresFromTheFirstConversionThatMeetsTheLevel) {
  // Level 1 V on AN2 (code 3277 at +/-10 V): inputs of one sign only, as the
  // board compares unsigned codes.
  const std::vector<LevelCase> cases = {
      {"ge", 0.0, 2.0},
      {"le", 2.0, 0.0},
      {"ge", 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond + (c.after ? "" : " + trigger"));
    start_sim({kBoard});
    counter(kBoard);
    sim({"signal", kBoard, "2", "dc", "--offset", std::to_string(c.before)});
    const Result set = kavrix({"config", "-d", kBoard, "--mode", "level+periodic", "--rate", "10k", "--range", "10",
                               "--compare-channel", "2", "--compare-level", "1", "--compare-cond", c.cond, "--json"});
    ASSERT_EQ(set.status, 0) << set.err;
    const json cfg = json::parse(set.out);
    EXPECT_EQ(cfg.at("mode"), "level+periodic");
    EXPECT_EQ(cfg.at("compare-channel"), 2);
    EXPECT_NEAR(cfg.at("compare-level").get<double>(), 1.0, 10.0 / 32768);
    EXPECT_EQ(cfg.at("compare-cond"), c.cond);

    // record takes the board's settings as they are.
    auto child = kavrix_background({"record", "-d", kBoard, "--samples", "2000", "-o", "lvl.h5", "--overwrite"});
    ASSERT_TRUE(eventually([&] { return sampling(); }));
    EXPECT_EQ(sim_stat(kBoard, "produced"), 0u);  // waiting: conversions made are discarded
    if (c.after) sim({"signal", kBoard, "2", "dc", "--offset", std::to_string(*c.after)});
    else sim({"trigger", kBoard});
    ASSERT_EQ(child->wait(), 0) << child->err();

    const auto b = read_h5(path("lvl.h5"), kBoard);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->rows(), 2000u);
    EXPECT_TRUE(b->gaps.empty());
    EXPECT_DOUBLE_EQ(b->rateHz, 10000.0);
    EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
    // The discarded conversions moved the counter but took no index.
    EXPECT_GT(static_cast<uint16_t>(b->codes[0]), 0u);
    const int16_t want = static_cast<int16_t>(std::lround(c.after.value_or(c.before) * 32768 / 10));
    for (std::size_t r = 0; r < b->rows(); ++r) ASSERT_EQ(b->codes[r * b->cols + 1], want) << "row " << r;
    stop_sim();
  }
}

}  // namespace
}  // namespace kavrix::test
