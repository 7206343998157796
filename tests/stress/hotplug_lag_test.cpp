// A process whose monitor falls behind the others: by the time it handles
// a removal, another process may have given the board's slot to a newer
// board. Its callback still hears the removal, once.
#include "probe.hpp"
#include "recording_fixture.hpp"

namespace kavrix::stress {
namespace {

using test::board;
using test::Probe;
using test::count_line;
using test::wait_until;

using LaggingProcess = RecordingFixture;

TEST_F(LaggingProcess, HearsARemovalAfterItsSlotWentToAnotherBoard) {
  load_ready();
  ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
  Probe slow(make_dir("slow"));
  ASSERT_TRUE(slow.load_with_callback());
  ASSERT_TRUE(slow.ok("hold"));

  sim().plug(board("KXST0001"));
  ASSERT_TRUE(slow.wait_events(1));  // held inside this callback from now on
  ASSERT_TRUE(wait_events(1));
  ASSERT_TRUE(sim().unplug("KXST0001"));
  ASSERT_TRUE(wait_events(2));
  sim().plug(board("KXST0002"));  // takes slot 0, where KXST0001 was
  ASSERT_TRUE(wait_events(3));
  const std::vector<Event> heard{{0, USB_DEVICE_PLUGGED}, {0, USB_DEVICE_REMOVED}, {0, USB_DEVICE_PLUGGED}};
  EXPECT_EQ(events(), heard);

  ASSERT_TRUE(slow.ok("release"));
  ASSERT_TRUE(wait_until([&] { return count_line(test::log_lines_of(slow.dir() + "/KavrixIO.log"), "MonitoUSB--") >= 3; }));
  const auto table = slow.run("table");  // also reads every event line printed before it
  EXPECT_EQ(slow.events(), heard);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->substr(0, 12), "1:KXST0002 0") << *table;
}

}  // namespace
}  // namespace kavrix::stress
