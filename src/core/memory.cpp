/*
 * Trims the heap with malloc_trim; TrimPolicy::Note raises the live-count peak, marks a large drop
 * due, then paces the trims.
 */
#include "core/memory.hpp"

#include <malloc.h>

namespace orblat::core {

void ReturnFreeMemory() { malloc_trim(0); }

bool TrimPolicy::Note(size_t live, Clock::time_point now) {
    if (live > high_) high_ = live;
    if (high_ - live >= min_drop_ && live <= high_ / 2) due_ = true;
    if (!due_ || now - last_ < interval_) return false;
    due_ = false;
    high_ = live;
    last_ = now;
    return true;
}

}  // namespace orblat::core
