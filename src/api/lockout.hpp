#pragma once
// The rule against password guessing, shared by the user console's sign-in
// and the administrator's. Wrong passwords are recorded per subject (an
// account's normalised address, or "admin:" and the administrator's name);
// the server settings tune the rule at every attempt.
//
// A subject is locked once `maxAttempts` failures fall within one window of
// `attemptWindowMinutes` (15 when 0 or less). The lock lasts as announced:
// from the failure that reached the threshold for `lockoutMinutes`, even when
// those failures leave the window meanwhile; with `lockoutMinutes` below 1 it
// lasts until an administrator clears the subject's failures. A refused
// attempt records nothing, so a lock never extends itself.
//
// Failures older than the window plus the lock can no longer matter and are
// pruned (at start and from time to time), so the table does not grow for ever.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

struct Lock {
    bool locked = false;
    int64_t until = 0;  // Unix seconds; 0 while locked: until an administrator unlocks
};

// The window in seconds (the setting, or 15 minutes when it is 0 or less).
int64_t lockoutWindow(const store::Settings& s);

// Pure: the lock that `failures` (Unix seconds, oldest first) put on a subject at `now`.
Lock lockFrom(const std::vector<int64_t>& failures, int64_t now, const store::Settings& s);

// Blocking (store): whether `subject` is locked now. A failure to read the
// records counts as not locked.
Lock lockedOut(store::Store& store, std::string_view subject, const store::Settings& s);

// The text of the 429 answer for a lock that ends at `until` (0: until an
// administrator unlocks), seen at `now`.
std::string lockedMessage(int64_t until, int64_t now);

// Blocking (store): deletes the failures that can no longer count or lock.
void pruneLoginFailures(store::Store& store, const store::Settings& s);

// Runs pruneLoginFailures at most once per `every` seconds; callers that
// record failures call maybe() after recording (from the worker pool).
class FailurePruner {
public:
    explicit FailurePruner(int64_t every = 600) : every_(every) {}
    void maybe(store::Store& store, const store::Settings& s);

private:
    const int64_t every_;
    std::atomic<int64_t> last_{0};  // Unix seconds of the last prune
};

}  // namespace orblat::api
