#include <gtest/gtest.h>

#include <cstddef>

#include "velquin/Common/CrossPlatform/Network/NetworkRegistrations.h"

namespace
{

// What is held before the first registration grows its room geometrically:
// reads of one message each take new room a logarithmic number of times, not
// once per read, and every message still counts in the backlog.
TEST(NetworkRegistrations, TheHoldBeforeTheFirstRegistrationGrowsGeometrically)
{
    constexpr std::size_t kReads = 20000;
    NetworkRegistrations registrations;
    for (std::size_t i = 0; i < kReads; ++i)
    {
        NetworkReceivedMessage message;
        message.payload = KT::LBufferT<16, 0>::Create(0, 0, false);
        message.sequenceID = static_cast<std::int32_t>(i);
        registrations.Deliver(&message, 1);
        ASSERT_TRUE(message.payload.GetRaw() == nullptr) << i;
    }
    EXPECT_LE(registrations.GetHoldGrowths(), 20u); // 2^15 > kReads, with room to spare
    EXPECT_EQ(registrations.GetBacklog().GetMessages(), kReads);
}

} // namespace
