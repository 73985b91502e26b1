#include "api/lockout.hpp"

#include <algorithm>

#include "store/store.hpp"

namespace orblat::api {

namespace {

constexpr int64_t kMinute = 60;

bool forever(const store::Settings& s) { return s.LockoutMinutes < 1; }

// How far back a failure can still take part in a lock that holds now.
int64_t horizon(const store::Settings& s) { return lockoutWindow(s) + int64_t{s.LockoutMinutes} * kMinute; }

}  // namespace

int64_t lockoutWindow(const store::Settings& s) {
    return (s.AttemptWindow > 0 ? int64_t{s.AttemptWindow} : 15) * kMinute;
}

Lock lockFrom(const std::vector<int64_t>& failures, int64_t now, const store::Settings& s) {
    Lock out;
    if (s.MaxAttempts <= 0) return out;
    const auto need = static_cast<size_t>(s.MaxAttempts);
    const int64_t window = lockoutWindow(s);
    for (size_t i = need - 1; i < failures.size(); ++i) {
        // Failure i reached the threshold when the `need` failures ending with
        // it all lie within one window before it (the count the rule makes).
        if (failures[i - (need - 1)] <= failures[i] - window) continue;
        if (forever(s)) return Lock{true, 0};
        const int64_t end = failures[i] + int64_t{s.LockoutMinutes} * kMinute;
        if (end > now) {
            out.locked = true;
            out.until = std::max(out.until, end);
        }
    }
    return out;
}

Lock lockedOut(store::Store& store, std::string_view subject, const store::Settings& s) {
    if (s.MaxAttempts <= 0) return {};
    // With a lock until unlocked every kept record may matter; pruning keeps
    // those of locked subjects only.
    const int64_t since = forever(s) ? 0 : store.now() - horizon(s);
    auto times = store.LoginFailureTimes(subject, since);
    if (!times) return {};
    return lockFrom(*times, store.now(), s);
}

std::string lockedMessage(int64_t until, int64_t now) {
    if (until == 0) return "too many wrong passwords; this account is locked until an administrator unlocks it";
    // Whole minutes left, counting a started minute: 30 right after a lock of 30.
    const int64_t left = std::max<int64_t>(1, (until - now + kMinute - 1) / kMinute);
    return "too many wrong passwords; try again in " + std::to_string(left) + " minutes";
}

void pruneLoginFailures(store::Store& store, const store::Settings& s) {
    const int64_t now = store.now();
    if (!forever(s)) {
        (void)store.PruneLoginFailures(now - horizon(s));
        return;
    }
    // Locks without an end: old records go only where they lock nothing.
    const int64_t before = now - lockoutWindow(s);
    auto subjects = store.LoginFailureSubjectsBefore(before);
    if (!subjects) return;
    for (const auto& who : *subjects) {
        if (lockedOut(store, who, s).locked) continue;
        (void)store.PruneLoginFailures(before, who);
    }
}

void FailurePruner::maybe(store::Store& store, const store::Settings& s) {
    const int64_t now = store.now();
    int64_t last = last_.load();
    if (now - last < every_ || !last_.compare_exchange_strong(last, now)) return;
    pruneLoginFailures(store, s);
}

}  // namespace orblat::api
