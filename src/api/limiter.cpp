#include "api/limiter.hpp"

#include <boost/asio/ip/address.hpp>

namespace orblat::api {

namespace {
constexpr size_t kSweepAbove = 4096;
constexpr auto kSweepEvery = std::chrono::seconds(1);
// The window that new keys share while the map is full.
const std::string kOverflowKey = "*";
}  // namespace

std::string Limiter::KeyOf(std::string_view address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(address, ec);
    if (ec) return std::string(address);
    if (a.is_v4()) return a.to_string();
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool Limiter::allow(std::string_view key, Clock::time_point now) {
    const std::string k = KeyOf(key);
    std::lock_guard lock(mu_);
    return allowLocked(k, now);
}

bool Limiter::allowLocked(const std::string& key, Clock::time_point now) {
    if (seen_.size() > kSweepAbove && now >= next_sweep_) {
        std::erase_if(seen_, [&](const auto& kv) { return now >= kv.second.until; });
        next_sweep_ = now + kSweepEvery;
    }
    auto it = seen_.find(key);
    if (it == seen_.end()) {
        // Full of live windows: the newcomers are counted together, so the
        // map stays bounded and the limit still holds for them.
        if (seen_.size() >= kMaxKeys && key != kOverflowKey) return allowLocked(kOverflowKey, now);
        seen_.emplace(key, Window{1, now + window_});
        return true;
    }
    if (now >= it->second.until) {
        it->second = Window{1, now + window_};
        return true;
    }
    if (it->second.count >= limit_) return false;  // a refused attempt is not counted
    ++it->second.count;
    return true;
}

size_t Limiter::size() const {
    std::lock_guard lock(mu_);
    return seen_.size();
}

}  // namespace orblat::api
