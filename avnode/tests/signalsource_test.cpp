// Signal source: construction, opening and closing streams, windows and the
// decoder load test.
#include <gtest/gtest.h>

#include "global.h"
#include "signalsource.h"

TEST(SignalSourceBasics, ConstructedClosedWithDefaults) {
    SignalSource s(3);
    EXPECT_EQ(s.GetVdChn(), 3);
    EXPECT_EQ(s.m_mixSlot, -1);
    EXPECT_TRUE(s.m_closed);
    EXPECT_TRUE(s.m_unmuteOnce);
    EXPECT_EQ(s.m_transmit.length, 1300);
    EXPECT_EQ(s.m_frameRate, 60);
}
