// Wrong passwords, from which the lockout rules are computed. The subject is
// lower-cased on every write, count and deletion so that letter case never
// splits one person's record; old rows just fall out of every window.

#include "core/strings.hpp"
#include "store/store.hpp"

namespace orblat::store {

void Store::RecordLoginFailure(std::string_view subject, std::string_view ip) {
    // The subject is lower-cased before taking the connection, so no string work happens while
    // holding it. Any insert error is dropped.
    const std::string who = str::lower(subject);
    auto c = db_->lock();
    (void)c.exec("INSERT INTO login_attempts (subject, ip, at) VALUES (?, ?, ?)", {who, ip, now()});
}

Result<int64_t> Store::CountLoginFailures(std::string_view subject, std::chrono::seconds window) {
    const std::string who = str::lower(subject);
    int64_t n = 0;
    auto c = db_->lock();
    // Counts rows strictly newer than now minus the window. Example: now 1000 and a 900-second
    // window count rows with at above 100.
    if (auto e = c.one("SELECT count(*) FROM login_attempts WHERE subject = ? AND at > ?",
                       {who, now() - window.count()}, [&](const Row& r) {
                           n = r.int64(0);
                           return Error{};
                       })) {
        return e;
    }
    return n;
}

void Store::ClearLoginFailures(std::string_view subject) {
    const std::string who = str::lower(subject);
    auto c = db_->lock();
    (void)c.exec("DELETE FROM login_attempts WHERE subject = ?", {who});
}

Result<std::vector<int64_t>> Store::LoginFailureTimes(std::string_view subject, int64_t since) {
    const std::string who = str::lower(subject);
    std::vector<int64_t> out;
    auto c = db_->lock();
    // id breaks ties between failures recorded in the same second, so the order is stable.
    if (auto e = c.query("SELECT at FROM login_attempts WHERE subject = ? AND at > ? ORDER BY at, id", {who, since},
                         [&](const Row& r) {
                             out.push_back(r.int64(0));
                             return Error{};
                         })) {
        return e;
    }
    return out;
}

Result<std::vector<std::string>> Store::LoginFailureSubjectsBefore(int64_t before) {
    std::vector<std::string> out;
    auto c = db_->lock();
    // Lists every subject that has at least one row at or before the cutoff. The subject may still
    // have newer rows too.
    if (auto e = c.query("SELECT DISTINCT subject FROM login_attempts WHERE at <= ? ORDER BY subject", {before},
                         [&](const Row& r) {
                             out.push_back(r.text(0));
                             return Error{};
                         })) {
        return e;
    }
    return out;
}

Result<int64_t> Store::PruneLoginFailures(int64_t before, std::string_view subject) {
    auto c = db_->lock();
    // An empty subject prunes everyone's old rows. The cutoff is inclusive, the complement of the
    // strict "at >" used by the counts.
    if (subject.empty()) return c.change("DELETE FROM login_attempts WHERE at <= ?", {before});
    const std::string who = str::lower(subject);
    // Lower-cased here, as on every write, so it matches the stored rows.
    return c.change("DELETE FROM login_attempts WHERE subject = ? AND at <= ?", {who, before});
}

}  // namespace orblat::store
