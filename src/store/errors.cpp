/*
 * Keeps each store failure in a function-local static Error that is built on first call, so every
 * caller gets a reference to the same object and Error::is can match it by identity.
 * IsUniqueViolation instead looks at the engine's text, because those errors come from the
 * database.
 */
#include "store/errors.hpp"

#include "core/strings.hpp"

namespace orblat::store {

const Error& ErrNotFound() {
    static const Error e = Error::New("store: not found");
    return e;
}

const Error& ErrNoFreeAddress() {
    static const Error e = Error::New("store: no free address in the segment");
    return e;
}

const Error& ErrEmailTaken() {
    static const Error e = Error::New("store: that address is already registered");
    return e;
}

const Error& ErrSubnetTaken() {
    static const Error e = Error::New("that subnet is already used by another segment on this server");
    return e;
}

const Error& ErrSameSegment() {
    static const Error e = Error::New("the machine is already in that segment");
    return e;
}

const Error& ErrOtherOwner() {
    static const Error e = Error::New("both segments must belong to the same account");
    return e;
}

// An empty Error is false, so it never counts. The search is on the lower-cased text, so the
// engine's capitals in UNIQUE still match.
bool IsUniqueViolation(const Error& err) {
    // The engine words every such refusal "UNIQUE constraint failed: table.column".
    return err && str::contains(str::lower(err.text()), "unique");
}

}  // namespace orblat::store
