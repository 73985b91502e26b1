#pragma once
// The store's own failures, compared by identity with Error::is (also through
// wrapping). Every other store error is made where it arises; errors of the
// database engine pass through with the engine's own text.

#include "core/error.hpp"

namespace orblat::store {

const Error& ErrNotFound();       // "store: not found"
const Error& ErrNoFreeAddress();  // "store: no free address in the segment"
const Error& ErrEmailTaken();     // "store: that address is already registered"
const Error& ErrSubnetTaken();    // "that subnet is already used by another segment on this server"
const Error& ErrSameSegment();    // "the machine is already in that segment"
const Error& ErrOtherOwner();     // "both segments must belong to the same account"

// True when the engine refused a row because of a UNIQUE constraint or index.
bool IsUniqueViolation(const Error& err);

}  // namespace orblat::store
