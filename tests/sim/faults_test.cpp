// Injected faults as a client sees them, and boards that leave while open.
#include <chrono>

#include "sim_fixture.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using Bytes = std::vector<uint8_t>;
using sim::Fault;
using sim::FaultKind;

// Each test arms a fault for one serial, then watches it through a client connection, with stats()
// showing what happened on the board itself.
class Faults : public SimTest {};

TEST_F(Faults, FailHitsTheNextRequestsOfItsCodeOnly) {
  auto d = openBoard();
  // The values are the fault's kind, the request code it waits for, how many requests it hits and
  // a time. With a count of 2 the first two queries fail and the third succeeds; the FIFO level
  // request in between uses up nothing.
  sim->fault(kSerial, {FaultKind::Fail, kIoctlQuery, 2, {}});
  EXPECT_EQ(d->control(kIoctlFifoLevel).status, kStatusSuccess);  // another code
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).status, kErrGenFailure);
  EXPECT_EQ(d->query(kGroupAdc, kCmdAdcRead, 16).status, kErrGenFailure);
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).status, kStatusSuccess);
  EXPECT_EQ(stats().requests.at(kIoctlQuery).count, 3u);  // failed ones arrived all the same
}

TEST_F(Faults, FailWithoutCodeHitsAnyRequestAndCountZeroLastsUntilCleared) {
  auto d = openBoard();
  // An empty code matches any request, and a count of 0 sets no limit. Three cancels and a write
  // all fail here, and only clearFaults ends it.
  sim->fault(kSerial, {FaultKind::Fail, {}, 0, {}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->control(kIoctlCancel).status, kErrGenFailure);
  EXPECT_EQ(d->write(packet(kGroupAdc, kCmdReset)).word(0), kErrGenFailure);
  sim->clearFaults(kSerial);
  EXPECT_EQ(d->control(kIoctlCancel).status, kStatusSuccess);
}

TEST_F(Faults, FailedCommandHasNoEffect) {
  auto d = openBoard();
  // The single hit is used up by the start command. Sampling must still be off afterwards, which
  // shows that the fault is taken before the command acts.
  sim->fault(kSerial, {FaultKind::Fail, kIoctlCommand, 1, {}});
  EXPECT_EQ(d->command(kGroupAdc, kCmdStart).status, kErrGenFailure);
  EXPECT_FALSE(stats().sampling);
}

TEST_F(Faults, BadGroupCorruptsByteZeroOfAQueryReply) {
  auto d = openBoard();
  // With only the kind given, the fault hits one request, so the second query below is answered
  // normally.
  sim->fault(kSerial, {FaultKind::BadGroup});
  auto r = d->query(kGroupAdc, kCmdDfuPinGet);
  EXPECT_EQ(r.status, kStatusSuccess);
  // The status is still success, so a client can notice this fault only by comparing the group
  // byte in the reply.
  EXPECT_NE(r.out.at(0), kGroupAdc);
  EXPECT_EQ(d->query(kGroupAdc, kCmdDfuPinGet).out.at(0), kGroupAdc);
}

TEST_F(Faults, NoReplySucceedsWithoutWriting) {
  auto d = openBoard();
  sim->fault(kSerial, {FaultKind::NoReply});
  auto r = d->query(kGroupAdc, kCmdGetConfig);
  EXPECT_EQ(r.status, kStatusSuccess);
  EXPECT_EQ(r.returned, 0u);
  EXPECT_TRUE(r.out.empty());
  // Naming a code aims the same fault at another kind of request. The version request offers room
  // for 50 bytes and still gets none.
  sim->fault(kSerial, {FaultKind::NoReply, kIoctlDriverVersion});
  EXPECT_TRUE(d->control(kIoctlDriverVersion, {}, 50).out.empty());
}

TEST_F(Faults, WritePendingForATimeThenCompletes) {
  auto d = openBoard();
  d->command(kGroupAdc, kCmdStart);
  sim->fault(kSerial, {FaultKind::WritePending, {}, 1, 50});
  // Taken before the write is sent, so the time measured below includes the whole pending time.
  const auto start = std::chrono::steady_clock::now();
  auto w = d->write(packet(kGroupAdc, kCmdReset));
  EXPECT_EQ(w.word(0), kErrIoPending);
  // Has to be read within the 50 ms, because the reset stops sampling once the write completes.
  EXPECT_TRUE(stats().sampling);  // not yet reset
  auto done = d->receive();
  ASSERT_TRUE(done.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(done->type, FrameType::WriteComplete);
  EXPECT_EQ(done->word(0), kStatusSuccess);
  // Word 1 counts the bytes written, here the whole packet.
  EXPECT_EQ(done->word(1), 64u);
  EXPECT_FALSE(stats().sampling);
}

TEST_F(Faults, WritePendingForeverEndsByCancel) {
  auto d = openBoard();
  d->command(kGroupAdc, kCmdStart);
  // Without a time the write never completes by itself. The 100 ms receive below must therefore
  // run out empty.
  sim->fault(kSerial, {FaultKind::WritePending});
  EXPECT_EQ(d->write(packet(kGroupAdc, kCmdReset)).word(0), kErrIoPending);
  EXPECT_FALSE(d->receive(100).has_value());
  // The cancel frame gets no reply of its own; the next frame to arrive is the completion of the
  // aborted write.
  d->cancel();
  auto done = d->receive();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->type, FrameType::WriteComplete);
  EXPECT_EQ(done->word(0), kErrOperationAborted);
  EXPECT_TRUE(stats().sampling);  // a cancelled reset never reached the board
  EXPECT_EQ(stats().cancels, 1u);
  // This is a control request with the cancel code, not a cancel frame like the one above.
  EXPECT_EQ(d->control(kIoctlCancel).status, kStatusSuccess);  // the connection goes on
}

TEST_F(Faults, WriteZeroCompletesPendingWithNoBytes) {
  auto d = openBoard();
  // The write is first reported pending and then completes with success but zero bytes, so a
  // client has to look at the count as well as the status.
  sim->fault(kSerial, {FaultKind::WriteZero});
  EXPECT_EQ(d->write(packet(kGroupAdc, kCmdReset)).word(0), kErrIoPending);
  auto done = d->receive();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->word(0), kStatusSuccess);
  EXPECT_EQ(done->word(1), 0u);
  // The next write is normal again.
  EXPECT_EQ(d->write(packet(kGroupAdc, kCmdReset)).word(1), 64u);
}

TEST_F(Faults, RefuseOpenActsLikeAnotherHolder) {
  // The fault covers one open. The second connection gets in because the first attempt used it up,
  // not because a holder let go.
  sim->fault(kSerial, {FaultKind::RefuseOpen});
  EXPECT_EQ(connect()->open(path), kErrSharingViolation);
  EXPECT_EQ(connect()->open(path), kStatusSuccess);
}

TEST_F(Faults, VanishRemovesTheBoardBeforeAnswering) {
  auto d = openBoard();
  // The fault waits for a query, so the FIFO level request before it still succeeds. The query
  // then takes the board away and gets the error itself.
  sim->fault(kSerial, {FaultKind::Vanish, kIoctlQuery});
  EXPECT_EQ(d->control(kIoctlFifoLevel).status, kStatusSuccess);
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).status, kErrDeviceNotConnected);
  EXPECT_FALSE(devEntry(path));
  EXPECT_TRUE(sim->list().empty());
  // The fault is spent by now; these requests fail because the board is gone.
  EXPECT_EQ(d->control(kIoctlFifoLevel).status, kErrDeviceNotConnected);
  EXPECT_EQ(d->write(packet(kGroupAdc, kCmdReset)).word(0), kErrDeviceNotConnected);
}

// The FIFO status and run read take faults like every other request.
TEST_F(Faults, FifoStatusAndRunReadFailOrVanishLikeTheOthers) {
  for (const uint32_t code : {kIoctlFifoStatus, kIoctlFifoRunRead}) {
    SCOPED_TRACE(code);
    auto d = openBoard();
    // Ten conversions, after which sampling ends by itself.
    sim->setConfig(kSerial, config(0x10, 0x01, 100, 10));
    d->command(kGroupAdc, kCmdStart);
    // The level is compared with exactly ten conversions below, so the run must be over before the
    // read is made to fail.
    ASSERT_TRUE(wait_until([&] { return !stats().sampling; }));
    sim->fault(kSerial, {FaultKind::Fail, code, 1, {}});
    const auto failed = d->control(code, {}, 1024);
    EXPECT_EQ(failed.status, kErrGenFailure);
    EXPECT_TRUE(failed.out.empty());
    EXPECT_EQ(stats().fifoLevel, 10 * kConversionBytes);  // a failed read took nothing
    EXPECT_EQ(stats().requests.at(code).count, 1u);

    sim->fault(kSerial, {FaultKind::Vanish, code, 1, {}});
    EXPECT_EQ(d->control(code, {}, 1024).status, kErrDeviceNotConnected);
    EXPECT_FALSE(devEntry(path));
    EXPECT_EQ(d->control(kIoctlFifoLevel).status, kErrDeviceNotConnected);
    // The vanished board has to be replaced under the same serial, or openBoard would find nothing
    // in the next round.
    sim->plug({kSerial});
  }
}

TEST_F(Faults, UnplugFailsEveryLaterRequestAndEndsAPendingWrite) {
  auto d = openBoard();
  sim->fault(kSerial, {FaultKind::WritePending});
  EXPECT_EQ(d->write(packet(kGroupAdc, kCmdReset)).word(0), kErrIoPending);
  EXPECT_TRUE(sim->unplug(kSerial));
  EXPECT_FALSE(devEntry(path));
  // The unplug itself completes the pending write, with an error, so a client waiting for it is
  // not left hanging.
  auto done = d->receive();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->type, FrameType::WriteComplete);
  EXPECT_EQ(done->word(0), kErrDeviceNotConnected);
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).status, kErrDeviceNotConnected);
  // No board has this serial any more, so a second unplug reports false.
  EXPECT_FALSE(sim->unplug(kSerial));

  // A board plugged again under the same serial is a new device: the old
  // connection stays dead, a new one opens it.
  sim->plug({kSerial});
  EXPECT_EQ(d->control(kIoctlCancel).status, kErrDeviceNotConnected);
  EXPECT_EQ(connect()->open(path), kStatusSuccess);
}

}  // namespace
}  // namespace kavrix::test
