#pragma once
// A fixed-window attempt limiter: at most `limit` attempts per key in the
// window that the key's first attempt opened. Memory stays bounded: past 4096
// keys, ended windows are swept on the next call.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orblat::api {

class Limiter {
public:
    using Clock = std::chrono::steady_clock;

    Limiter(int limit, Clock::duration window) : limit_(limit), window_(window) {}

    bool allow(std::string_view key) { return allow(key, Clock::now()); }
    bool allow(std::string_view key, Clock::time_point now);  // tests pass their own clock

    size_t size() const;

private:
    struct Window {
        int count = 0;
        Clock::time_point until;
    };
    const int limit_;
    const Clock::duration window_;
    mutable std::mutex mu_;  // guards seen_
    std::unordered_map<std::string, Window> seen_;
};

}  // namespace orblat::api
