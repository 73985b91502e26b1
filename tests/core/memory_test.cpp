#include "core/memory.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orblat::core;
using namespace std::chrono_literals;

TEST(TrimPolicy, GivesBackAfterAWaveClosedAndNotTooOften) {
    TrimPolicy p(64, 10s);
    const auto t0 = TrimPolicy::Clock::now();
    struct Step {
        size_t live;
        std::chrono::seconds at;
        bool trim;
    };
    const std::vector<Step> steps = {
        {200, 0s, false},  // growing: nothing to give back
        {120, 1s, false},  // 80 fewer, but not half of the peak
        {100, 2s, true},   // half of the peak gone
        {300, 3s, false},
        {10, 4s, false},   // a new wave closed, but the last trim was 2 s ago
        {12, 13s, true},   // ... so it waits for the interval
        {40, 30s, false},  // small numbers never trim
        {0, 31s, false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(p.Note(s.live, t0 + s.at), s.trim) << s.live << " at " << s.at.count() << "s";
    }
    ReturnFreeMemory();  // callable at any time
}
