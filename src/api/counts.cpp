/*
 * Registers the API's counters once in the metrics registry: one enrolment counter per outcome
 * label, and a failure and lockout pair for each sign-in kind.
 */
#include "api/counts.hpp"

namespace orblat::api {

namespace {

// All enrolment outcomes share one metric name and differ only by the outcome label.
metrics::Counter& enrolment(metrics::Registry& r, const char* outcome) {
    return r.counter("orblat_enrolments_total", "Enrolment attempts of machines, by outcome.", {{"outcome", outcome}});
}

ApiCounts::SignIns signIns(metrics::Registry& r, const char* kind) {
    return {r.counter("orblat_signin_failures_total", "Sign-ins refused for a wrong name or password.",
                      {{"kind", kind}}),
            r.counter("orblat_signin_lockout_refusals_total", "Sign-ins refused because the account is locked out.",
                      {{"kind", kind}})};
}

}  // namespace

ApiCounts::ApiCounts(metrics::Registry& r)
    : enrolments{enrolment(r, "approved"), enrolment(r, "pending"), enrolment(r, "refused"), enrolment(r, "full"),
                 enrolment(r, "invalid"),  enrolment(r, "throttled"), enrolment(r, "failed")},
      users(signIns(r, "user")),
      admin(signIns(r, "admin")) {}

// Only error statuses are counted here: 200 adds nothing, and approved and pending are never
// touched. For example, 409 counts as full, and any status not listed, such as 500, counts as
// failed.
void ApiCounts::Enrolments::byStatus(unsigned status) {
    switch (status) {
        case 200: break;
        case 400: invalid.add(); break;
        case 403: refused.add(); break;
        case 409: full.add(); break;
        case 429: throttled.add(); break;
        default: failed.add(); break;
    }
}

}  // namespace orblat::api
