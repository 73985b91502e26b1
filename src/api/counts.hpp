#pragma once
// The API's own counters for operators: enrolments by outcome, sign-in
// failures and refusals of locked accounts. Handles into the process's
// metrics registry, made once with the API server.

#include "core/metrics.hpp"

namespace orblat::api {

struct ApiCounts {
    explicit ApiCounts(metrics::Registry& r);

    struct Enrolments {
        metrics::Counter& approved;   // admitted at once (the segment approves by itself)
        metrics::Counter& pending;    // enrolled or readmitted, waiting for the owner
        metrics::Counter& refused;    // invitation not valid, or no rejoin allowed
        metrics::Counter& full;       // the segment has no free address
        metrics::Counter& invalid;    // a body or protocol the server cannot take
        metrics::Counter& throttled;  // too many attempts from one address
        metrics::Counter& failed;     // the server's own failure
        // Sorts a finished enrolment by its answer (200 is counted by the handler).
        void byStatus(unsigned status);
    } enrolments;

    struct SignIns {
        metrics::Counter& failures;  // a wrong name or password
        metrics::Counter& locked;    // refused because the subject is locked out
    } users, admin;
};

}  // namespace orblat::api
