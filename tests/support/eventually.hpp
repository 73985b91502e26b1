#pragma once
// Waiting for a condition in tests: poll instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace orblat::testsupport {

// Polls `done` every `step` until it holds or `limit` passes; true when it held.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace orblat::testsupport
