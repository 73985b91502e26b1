#pragma once
// The process's figures for operators: counters, histograms and gauges,
// written out in the Prometheus text format.
//
// One Registry per process, made at start-up and handed to whoever counts.
// Registering takes the registry's lock and happens when a part is built;
// counting afterwards touches only the handle it got: a counter is a few
// cache-line-sized shards of relaxed atomics, each thread adding to its own,
// so the relay's frame path counts without a lock, an allocation or a cache
// line shared between I/O threads. A handle lives as long as the registry.
//
// Labels are fixed when a series is registered and must never carry an
// account, an address or a machine: only bounded sets (a reason, a route
// pattern, a status class).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orblat::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
public:
    void add(uint64_t n = 1) noexcept { shards_[shard()].v.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const noexcept;

private:
    static constexpr size_t kShards = 8;
    struct alignas(64) Shard {
        std::atomic<uint64_t> v{0};
    };
    static size_t shard() noexcept;
    std::array<Shard, kShards> shards_;
};

// Cumulative buckets over fixed upper bounds (seconds, say), plus sum and count.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void observe(double v) noexcept;
    const std::vector<double>& bounds() const { return bounds_; }
    // Per bucket (not cumulative), the last one being +Inf.
    std::vector<uint64_t> counts() const;
    double sum() const noexcept { return static_cast<double>(sum_micros_.value()) / 1e6; }

private:
    std::vector<double> bounds_;
    std::unique_ptr<Counter[]> buckets_;  // bounds_.size() + 1
    Counter sum_micros_;                  // millionths, so a counter can hold it
};

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The series `name` with these labels; the same name and labels give the
    // same counter. A name keeps the help text it was first given. A sparse
    // series is left out of the exposition while it is zero (one per route
    // and status class would otherwise be hundreds of idle lines).
    Counter& counter(std::string_view name, std::string_view help, Labels labels = {}, bool sparse = false);
    Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds, Labels labels = {});
    // A value read when the figures are written out (queue depth, links online).
    void gauge(std::string_view name, std::string_view help, std::function<double()> read, Labels labels = {});
    // Like gauge, but for a value that only grows (CPU seconds).
    void counterFunc(std::string_view name, std::string_view help, std::function<double()> read, Labels labels = {});

    // The Prometheus text exposition (version 0.0.4) of every series.
    std::string Expose() const;

private:
    struct Family;
    Family& family(std::string_view name, std::string_view help, std::string_view type);

    mutable std::mutex mu_;  // guards families_ (the list, not the values)
    std::vector<std::unique_ptr<Family>> families_;
};

// Bucket bounds in seconds for calls that usually take well under a millisecond.
std::vector<double> LatencyBuckets();

// A label value with the format's escapes (backslash, quote, newline).
std::string EscapeLabel(std::string_view v);

// Adds the process's own figures: resident memory, open descriptors, CPU
// seconds, start time.
void AddProcessMetrics(Registry& r);

}  // namespace orblat::metrics
