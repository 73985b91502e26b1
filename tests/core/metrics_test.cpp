// The metrics registry and its text exposition.

#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace orblat;

TEST(Metrics, ExpositionOfEveryKind) {
    metrics::Registry r;
    // A new label set under an existing name adds a series that keeps the first help text. The
    // same name and labels return the existing counter, so kind="a" shows 3 + 2 = 5.
    r.counter("orblat_things_total", "Things, by kind.", {{"kind", "a"}}).add(3);
    r.counter("orblat_things_total", "ignored: the first help stays", {{"kind", "quote\"back\\slash\nline"}}).add();
    // The same name and labels are the same counter.
    r.counter("orblat_things_total", "", {{"kind", "a"}}).add(2);
    auto& h = r.histogram("orblat_wait_seconds", "Waits.", {0.01, 0.1});
    // Buckets are cumulative. 0.005 and 0.01 count at or under 0.01 (2), 0.05 adds to the 0.1
    // bucket (3), and 2.0 only reaches +Inf (4). The sum is 0.005 + 0.01 + 0.05 + 2.0 = 2.065.
    for (double v : {0.005, 0.01, 0.05, 2.0}) h.observe(v);
    // The gauge's value comes from this callback.
    r.gauge("orblat_depth", "Depth.", [] { return 2.5; });
    EXPECT_EQ(r.Expose(),
              "# HELP orblat_things_total Things, by kind.\n"
              "# TYPE orblat_things_total counter\n"
              "orblat_things_total{kind=\"a\"} 5\n"
              "orblat_things_total{kind=\"quote\\\"back\\\\slash\\nline\"} 1\n"
              "# HELP orblat_wait_seconds Waits.\n"
              "# TYPE orblat_wait_seconds histogram\n"
              "orblat_wait_seconds_bucket{le=\"0.01\"} 2\n"
              "orblat_wait_seconds_bucket{le=\"0.1\"} 3\n"
              "orblat_wait_seconds_bucket{le=\"+Inf\"} 4\n"
              "orblat_wait_seconds_sum 2.065\n"
              "orblat_wait_seconds_count 4\n"
              "# HELP orblat_depth Depth.\n"
              "# TYPE orblat_depth gauge\n"
              "orblat_depth 2.5\n");
}

TEST(Metrics, SparseSeriesShowOnceCounted) {
    metrics::Registry r;
    // The trailing true makes the series sparse: it stays out of the exposition until it has been
    // counted, so idle only shows up after its first add.
    auto& idle = r.counter("orblat_requests_total", "Requests.", {{"route", "GET /a"}}, true);
    auto& busy = r.counter("orblat_requests_total", "", {{"route", "GET /b"}}, true);
    busy.add();
    EXPECT_EQ(r.Expose(),
              "# HELP orblat_requests_total Requests.\n"
              "# TYPE orblat_requests_total counter\n"
              "orblat_requests_total{route=\"GET /b\"} 1\n");
    idle.add();
    EXPECT_NE(r.Expose().find("orblat_requests_total{route=\"GET /a\"} 1\n"), std::string::npos);
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
    metrics::Registry r;
    auto& c = r.counter("orblat_frames_total", "Frames.");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&c] {
            // Eight threads adding 100000 times each must total 800000, with no increment lost.
            for (int i = 0; i < 100000; ++i) c.add();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.value(), 800000u);
}

TEST(Metrics, ProcessFigures) {
    metrics::Registry r;
    metrics::AddProcessMetrics(r);
    const std::string text = r.Expose();
    for (const char* name : {"orblat_process_resident_memory_bytes ", "orblat_process_open_fds ",
                             "orblat_process_cpu_seconds_total ", "orblat_process_start_time_seconds "}) {
        const auto at = text.find(std::string("\n") + name);
        ASSERT_NE(at, std::string::npos) << name;
        // The number follows the name and its trailing blank, and each figure must parse as a
        // value above zero.
        EXPECT_GT(std::stod(text.substr(at + 1 + std::string(name).size())), 0) << name;
    }
}
