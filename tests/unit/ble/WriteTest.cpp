// Writes on the data and firmware-update channels, with and without the device's response.

#include "LinkFixture.h"

namespace k4::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both writes, under one shape: (script, payload) -> promise.
struct Writer {
  // Goes into failure messages, since one loop runs all the writers.
  const char* name;
  // The response flag is not part of this shape; each entry that needs one fixes it inside its
  // lambda.
  std::function<void(ble::PavluneBleModule&, const std::string&, Promise)> write;
};

const std::vector<Writer> kWriters = {
    {"writeRxTx with response", [](auto& m, const auto& b, Promise p) { m.writeRxTx(b, true, p); }},
    {"writeRxTx without response", [](auto& m, const auto& b, Promise p) { m.writeRxTx(b, false, p); }},
    {"writeOta", [](auto& m, const auto& b, Promise p) { m.writeOta(b, p); }},
};

// "AQID" is valid base64 for the bytes 1, 2, 3, so a false here can come from the state of the
// link but not from the payload.
TEST_F(LinkTest, WritesResolveFalseAndWriteNothingWhenTheLinkIsNotThere) {
  for (const auto& w : kWriters) {
    Call c = call("w");
    w.write(*module, "AQID", c.promise);
    EXPECT_TRUE(c.resolvedWith(false)) << w.name << ": nothing active";
  }
  auto p = device(kIdA);
  scanned(p);
  module->connect(kIdA, call("connect").promise);  // active but still connecting
  for (const auto& w : kWriters) {
    Call c = call("w");
    w.write(*module, "AQID", c.promise);
    EXPECT_TRUE(c.resolvedWith(false)) << w.name << ": connecting";
  }
  deviceAnswers(p);
  // No disconnect has been reported yet; the peripheral's own state must be enough to refuse the
  // write.
  p->setState(PeripheralState::Disconnecting);
  for (const auto& w : kWriters) {
    Call c = call("w");
    w.write(*module, "AQID", c.promise);
    EXPECT_TRUE(c.resolvedWith(false)) << w.name << ": disconnecting";
  }
  // One check at the end covers all nine attempts, three writers in three link states.
  EXPECT_THAT(p->writes, IsEmpty());
}

TEST_F(LinkTest, PayloadsThatAreNotStrictBase64ResolveFalse) {
  auto p = device(kIdA);
  connected(p);
  for (const auto& w : kWriters) {
    // In order: trailing newline, blank inside, missing pad, pad before data, URL-safe letters,
    // one pad too many, leading newline. The link is up, so the text is the sole reason for false.
    for (const char* bad : {"AQID\n", "AQ ID", "AQI", "AQ=D", "A-_B", "AQID=", "\nAQID"}) {
      Call c = call("w");
      w.write(*module, bad, c.promise);
      EXPECT_TRUE(c.resolvedWith(false)) << w.name << " '" << bad << "'";
    }
  }
  EXPECT_THAT(p->writes, IsEmpty());
}

TEST_F(LinkTest, MissingFirmwareUpdateChannelFailsWriteOtaOnlyAndBadTextIsCheckedLast) {
  // The device offers the data channel without the firmware-update one, so the two writes must
  // part ways.
  auto p = device(kIdA, "PV_K4-0001", k4Gatt(true, /*withOta=*/false));
  connected(p);
  Call ota = call("ota");
  module->writeOta("AQID", ota.promise);
  EXPECT_TRUE(ota.resolvedWith(false));
  Call data = call("data");
  module->writeRxTx("AQID", false, data.promise);
  EXPECT_TRUE(data.resolvedWith(true));
  // The exact match also shows that the refused writeOta sent nothing.
  EXPECT_THAT(p->calls, ElementsAre("writeWithoutResponse(1F1F,AQID)"));
}

// Writes with response on both channels share one waiting place, and a confirmation settles
// whatever is in it without comparing characteristics.
TEST_F(LinkTest, WriteWithResponseSettlesOnTheConfirmationWhateverItsChannel) {
  auto p = device(kIdA);
  connected(p);
  Call ok = call("ok");
  module->writeRxTx("AQID", true, ok.promise);
  EXPECT_THAT(p->calls, ElementsAre("writeWithResponse(1F1F,AQID)"));
  EXPECT_FALSE(ok.settled());
  p->reportWritten(0x331F);  // the other channel's characteristic settles it all the same
  EXPECT_TRUE(ok.resolvedWith(true));

  Call refused = call("refused");
  module->writeOta("BAU=", refused.promise);
  EXPECT_THAT(p->calls.back(), "writeWithResponse(331F,BAU=)");
  // A device error turns into false rather than a rejection, so a script sees one kind of failure.
  p->reportWritten(0x331F, BleError{"Write not permitted"});
  EXPECT_TRUE(refused.resolvedWith(false));

  p->reportWritten(0x1F1F);  // nothing waits: nothing changes
  EXPECT_THAT(trace, ElementsAre("ok=true", "refused=false"));
}

// The older write gets false although its bytes have gone out. With a response requested, false
// therefore means "not confirmed", not "not sent".
TEST_F(LinkTest, NewerWriteWithResponseDisplacesTheWaitingOneWhichIsToldFalse) {
  auto p = device(kIdA);
  connected(p);
  Call older = call("older");
  Call newer = call("newer");
  module->writeRxTx("AQ==", true, older.promise);
  module->writeOta("Ag==", newer.promise);
  EXPECT_THAT(trace, ElementsAre("older=false"));
  EXPECT_EQ(p->writes.size(), 2u);  // both went to the device
  // The confirmation arrives on the older write's channel and still settles the newer one, the one
  // left waiting.
  p->reportWritten(0x1F1F);
  EXPECT_THAT(trace, ElementsAre("older=false", "newer=true"));
}

TEST_F(LinkTest, WriteWithoutResponseGoesOutAtOnceWhenThereIsRoom) {
  auto p = device(kIdA);
  connected(p);
  Call c = call("w");
  module->writeRxTx("AQID", false, c.promise);
  // No report from the device is needed: true means the bytes were handed over, not that they
  // arrived.
  EXPECT_TRUE(c.resolvedWith(true));
  ASSERT_EQ(p->writes.size(), 1u);
  EXPECT_EQ(p->writes[0].type, WriteType::WithoutResponse);
  EXPECT_EQ(p->writes[0].bytes, (Bytes{1, 2, 3}));
}

TEST_F(LinkTest, WriteWithoutResponseWaitsForRoomThenWritesItsOwnBytes) {
  auto p = device(kIdA);
  connected(p);
  // Without room, the bytes and the promise are parked together until the peripheral reports that
  // it is ready.
  p->canSend = false;
  Call c = call("w");
  module->writeRxTx("AQID", false, c.promise);
  EXPECT_FALSE(c.settled());
  EXPECT_THAT(p->writes, IsEmpty());

  p->reportReadyToSend();
  EXPECT_TRUE(c.resolvedWith(true));
  EXPECT_THAT(p->calls, ElementsAre("writeWithoutResponse(1F1F,AQID)"));

  p->reportReadyToSend();  // nothing parked: nothing written
  EXPECT_EQ(p->writes.size(), 1u);
}

// Unlike a displaced write with response, a displaced parked write never left, so here false does
// mean that nothing was sent. Just byte 2 ("Ag==") reaches the device.
TEST_F(LinkTest, ANewerParkedWriteDisplacesTheOlderWhoseBytesAreNeverSent) {
  auto p = device(kIdA);
  connected(p);
  p->canSend = false;
  Call older = call("older");
  Call newer = call("newer");
  module->writeRxTx("AQ==", false, older.promise);
  module->writeRxTx("Ag==", false, newer.promise);
  EXPECT_THAT(trace, ElementsAre("older=false"));
  p->reportReadyToSend();
  EXPECT_THAT(trace, ElementsAre("older=false", "newer=true"));
  EXPECT_THAT(p->calls, ElementsAre("writeWithoutResponse(1F1F,Ag==)"));
}

TEST_F(LinkTest, AWriteWithRoomDoesNotReleaseTheParkedOne) {
  auto p = device(kIdA);
  connected(p);
  p->canSend = false;
  Call parked = call("parked");
  module->writeRxTx("AQ==", false, parked.promise);
  // Room returns without a ready report, so nothing prompts the parked write and the next one
  // overtakes it. The device receives byte 2 before byte 1, the reverse of the call order.
  p->canSend = true;
  Call direct = call("direct");
  module->writeRxTx("Ag==", false, direct.promise);
  EXPECT_THAT(trace, ElementsAre("direct=true"));
  p->reportReadyToSend();
  EXPECT_THAT(p->calls, ElementsAre("writeWithoutResponse(1F1F,Ag==)", "writeWithoutResponse(1F1F,AQ==)"));
}

TEST_F(LinkTest, LongPayloadIsHandedOverInOneWrite) {
  auto p = device(kIdA);
  connected(p);
  Bytes big(4096);
  // The narrowing keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 is odd,
  // every byte value occurs in each run of 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  Call c = call("w");
  module->writeOta(base64::encode(big), c.promise);
  // The module does not split the payload; a change that did would have to revise this.
  ASSERT_EQ(p->writes.size(), 1u);
  EXPECT_EQ(p->writes[0].bytes, big);
  EXPECT_EQ(p->writes[0].type, WriteType::WithResponse);

  Call empty = call("empty");
  module->writeRxTx("", false, empty.promise);  // an empty payload is valid base64
  EXPECT_TRUE(empty.resolvedWith(true));
}

}  // namespace
}  // namespace k4::testing
