#pragma once
// An invitation code that admits machines into one segment.

#include <boost/json.hpp>
#include <cstdint>
#include <string>

namespace orblat::store {

struct Invite {
    std::string Code;     // normalised key; never serialised
    std::string Display;  // "ORB-XXXX-XXXX-XXXX", sent as "code"
    std::string SegmentID;
    std::string Note;
    int MaxUses = 0;  // 0 or less: unlimited
    int Uses = 0;
    int64_t ExpiresAt = 0;  // 0 or less: never
    int64_t CreatedAt = 0;
    bool Revoked = false;

    // Not revoked, not expired at `now`, not used up.
    bool Usable(int64_t now) const;
    boost::json::object ToJSON() const;
};

}  // namespace orblat::store
