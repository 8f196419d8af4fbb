/*
 * Checks that UUID text is parsed in one grouped form, in either letter case, and printed in upper
 * case.
 */
#include "common/Uuid.h"

#include <gtest/gtest.h>

namespace k4 {
namespace {

TEST(Uuid, ParsesAnyCaseAndFormatsUpperCase) {
  const auto uuid = Uuid::parse("0a1b2c3d-4E5F-6071-8293-a4b5c6d7e8f9");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->toString(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
}

TEST(Uuid, RejectsEverythingButTheGroupedForm) {
  // Some entries have the right length of 36 and fail on a single separator, a shifted hyphen or a
  // non-hex digit.
  for (const char* text : {"", "0A1B2C3D4E5F607182 93A4B5C6D7E8F9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F",
                           "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F90", "0A1B2C3D-4E5F-6071-8293_A4B5C6D7E8F9",
                           "0A1B2C3D-4E5F-6071-829-3A4B5C6D7E8F9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG",
                           "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}", "0A1B2C3D4E5F60718293A4B5C6D7E8F9"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, ShortUuidsSitOnTheBluetoothBase) {
  // The 16 bits fill the low half of the first group.
  EXPECT_EQ(Uuid::fromShort(0x1F10).toString(), "00001F10-0000-1000-8000-00805F9B34FB");
  EXPECT_EQ(Uuid::fromShort(0x2A19), *Uuid::parse("00002a19-0000-1000-8000-00805f9b34fb"));
}

}  // namespace
}  // namespace k4
