// Values notified by the K4 on its three channels, forwarded as base64.

#include "LinkFixture.h"

namespace k4::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A missing value and an empty one differ: nullopt expects no event, while empty Bytes expects an
// event with empty base64.
struct NotifyCase {
  std::uint16_t characteristic;
  std::optional<Bytes> value;
  std::optional<BleError> error;
  std::optional<std::string> event;  // nullopt: nothing sent
};

class Notify : public LinkTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(Notify, ForwardsKnownChannelsAsBase64) {
  auto p = device(kIdA);
  connected(p);
  const auto& c = GetParam();
  // connected() has cleared the trace, so it now holds only what this report causes.
  p->reportValue(c.characteristic, c.value, c.error);
  if (c.event) {
    EXPECT_THAT(trace, ElementsAre(*c.event));
  } else {
    EXPECT_THAT(trace, IsEmpty());
  }
}

// FF 00 encodes to "/wA=", and a single byte such as 64 ends in two pads. A value that comes with
// an error is still forwarded. The last two ids are not characteristics in the table, so the fake
// makes one up and no event is expected.
INSTANTIATE_TEST_SUITE_P(
    Values, Notify,
    ::testing::Values(
        NotifyCase{0x1F1F, Bytes{0x01, 0x02, 0x03}, std::nullopt, "onNotify{channel=rxtx, base64=AQID}"},
        NotifyCase{0x331F, Bytes{0xFF, 0x00}, std::nullopt, "onNotify{channel=ota, base64=/wA=}"},
        NotifyCase{0x2A19, Bytes{0x64}, std::nullopt, "onNotify{channel=battery, base64=ZA==}"},
        NotifyCase{0x1F1F, Bytes{}, std::nullopt, "onNotify{channel=rxtx, base64=}"},
        NotifyCase{0x1F1F, Bytes{0xFB}, BleError{"read failed"}, "onNotify{channel=rxtx, base64=+w==}"},
        NotifyCase{0x1F1F, std::nullopt, std::nullopt, std::nullopt},
        NotifyCase{0x2A37, Bytes{1}, std::nullopt, std::nullopt},
        NotifyCase{0x1F10, Bytes{1}, std::nullopt, std::nullopt}));

TEST_F(LinkTest, NotificationsDuringConnectionEstablishmentAreForwardedInOrder) {
  auto p = device(kIdA);
  scanned(p);
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  central().reportConnected(p);
  p->reportServices();
  p->reportAllCharacteristics();
  trace.clear();
  // Bytes 0, 1 and 2 encode to AA==, AQ== and Ag==. No subscription was confirmed, so the connect
  // promise stays open and adds no line.
  for (std::uint8_t i = 0; i < 3; ++i) p->reportValue(0x1F1F, Bytes{i});
  EXPECT_THAT(trace, ElementsAre("onNotify{channel=rxtx, base64=AA==}", "onNotify{channel=rxtx, base64=AQ==}",
                                 "onNotify{channel=rxtx, base64=Ag==}"));
}

TEST_F(LinkTest, NotificationsWithoutListenersAreLost) {
  auto p = device(kIdA);
  connected(p);
  module->stopObserving();
  // Observing resumes only after this value, so a value queued for later would show in the trace.
  p->reportValue(0x2A19, Bytes{50});
  module->startObserving();
  EXPECT_THAT(trace, IsEmpty());
}

}  // namespace
}  // namespace k4::testing
