#pragma once
// A fixed-window attempt limiter: at most `limit` attempts per key in the
// window that the key's first attempt opened.
//
// Keys are client addresses. An IPv6 client is counted by its /64, since one
// machine usually holds a whole /64 and could otherwise pick a fresh address
// for every attempt. Memory stays bounded: past 4096 keys, ended windows are
// swept, at most once a second so that a flood of new keys does not make
// every call walk the map; past kMaxKeys live windows, new keys share one
// overflow window instead of growing the map.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orblat::api {

class Limiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxKeys = 1 << 16;

    Limiter(int limit, Clock::duration window) : limit_(limit), window_(window) {}

    bool allow(std::string_view key) { return allow(key, Clock::now()); }
    bool allow(std::string_view key, Clock::time_point now);  // tests pass their own clock

    size_t size() const;

    // The key an address is counted under: an IPv6 address's /64 (as
    // "prefix::/64"), an IPv4 address (also one written IPv4-mapped) as
    // itself, anything else unchanged.
    static std::string KeyOf(std::string_view address);

private:
    struct Window {
        int count = 0;
        Clock::time_point until;
    };
    bool allowLocked(const std::string& key, Clock::time_point now);

    const int limit_;
    const Clock::duration window_;
    mutable std::mutex mu_;  // guards seen_ and next_sweep_
    std::unordered_map<std::string, Window> seen_;
    Clock::time_point next_sweep_{};
};

}  // namespace orblat::api
