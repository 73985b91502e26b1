#include "api/limiter.hpp"

namespace orblat::api {

namespace {
constexpr size_t kSweepAbove = 4096;
}

bool Limiter::allow(std::string_view key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (seen_.size() > kSweepAbove) {
        std::erase_if(seen_, [&](const auto& kv) { return now >= kv.second.until; });
    }
    auto it = seen_.find(std::string(key));
    if (it == seen_.end() || now >= it->second.until) {
        seen_[std::string(key)] = Window{1, now + window_};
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
