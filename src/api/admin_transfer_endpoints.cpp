// Export and import of a whole server. An import file comes from outside:
// it is read and checked as a whole (size, syntax, depth, kind, the types of
// its sections, its settings) before anything is stored, so a bad file
// changes nothing. Then accounts go first, so segments find their owners;
// each segment is stored in one transaction of its own; the settings last.
// Nothing that exists is changed: accounts are matched by address, segments
// by owner and name.

#include "api/admin_transfer_endpoints.hpp"

#include <ctime>
#include <optional>

#include "api/admin_settings.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "version/version.hpp"

namespace orblat::api {

namespace {

// Must match the import's "kind" field exactly, or the file is refused before anything else is
// read.
constexpr std::string_view kKind = "orblat-export";
// Added to an export only when some node in it carries a non-empty SSH secret.
constexpr std::string_view kSealedNote =
    "Machine passwords are sealed with this server's secrets.key; copy that file across as well, or the terminal "
    "and the update button will ask for a login again.";

// One account as the file carries it.
struct ExportedUser {
    std::string Email;
    std::string PasswordHash;
    int64_t CreatedAt = 0;
    int64_t ConfirmedAt = 0;
    bool Blocked = false;
    std::string Reason;
    // Set only by readBundle for an element it could not decode. It is never written to JSON.
    bool Unreadable = false;

    bj::object ToJSON() const {
        bj::object o;
        o["email"] = Email;
        o["passwordHash"] = PasswordHash;
        o["createdAt"] = CreatedAt;
        o["confirmedAt"] = ConfirmedAt;
        o["blocked"] = Blocked;
        // An empty reason is left out of the file; on import, Decode reads it back, and the code
        // here does not fill the missing key.
        if (!Reason.empty()) o["reason"] = Reason;
        return o;
    }
    Error Decode(const bj::object& o) {
        if (auto e = json::Read(o, "email", Email)) return e;
        if (auto e = json::Read(o, "passwordHash", PasswordHash)) return e;
        if (auto e = json::Read(o, "createdAt", CreatedAt)) return e;
        if (auto e = json::Read(o, "confirmedAt", ConfirmedAt)) return e;
        if (auto e = json::Read(o, "blocked", Blocked)) return e;
        return json::Read(o, "reason", Reason);
    }
};

// The file, read and checked; nothing stored yet.
struct Bundle {
    std::vector<ExportedUser> users;
    std::vector<std::optional<store::PortableSegment>> segments;  // nullopt: unreadable, counted as skipped
    std::optional<store::Settings> settings;
};

// Each element that is not a readable record is kept as unreadable, so it
// is counted; a section that is not a list fails the whole file.
Error readBundle(const bj::object& o, Bundle& b) {
    // A missing or null section counts as absent, which is not an error. Only a value of the wrong
    // type fails the file.
    if (const bj::value* users = json::Find(o, "users"); users && !users->is_null()) {
        if (!users->is_array()) return Error::New("the file's users are not a list");
        for (const auto& item : users->get_array()) {
            ExportedUser u;
            // An element that is not an object, or fails to decode, becomes a blank record marked
            // unreadable, so the import can count it as skipped.
            if (!item.is_object() || u.Decode(item.get_object())) u = ExportedUser{.Unreadable = true};
            b.users.push_back(std::move(u));
        }
    }
    if (const bj::value* segments = json::Find(o, "segments"); segments && !segments->is_null()) {
        if (!segments->is_array()) return Error::New("the file's segments are not a list");
        for (const auto& item : segments->get_array()) {
            store::PortableSegment seg;
            if (!item.is_object() || seg.Decode(item.get_object())) {
                b.segments.emplace_back(std::nullopt);
            } else {
                b.segments.emplace_back(std::move(seg));
            }
        }
    }
    const bj::object* settings = nullptr;
    if (json::ReadObject(o, "settings", settings)) return Error::New("the file's settings are not a record");
    if (settings) {
        // File settings go through the same zero start and the same rules as a save from the page,
        // so a record that the page could not save also fails the import here.
        store::Settings s = ZeroSettings();
        if (auto e = s.Decode(*settings)) return Error::New("the file's settings cannot be read: " + e.text());
        if (auto e = CheckSettings(s)) return Error::New("the file's settings cannot be used: " + e.text());
        b.settings = std::move(s);
    }
    return {};
}

// "2026-12-14" of a Unix time, in UTC.
std::string dateOf(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // "YYYY-MM-DD" is 10 characters plus the terminator, which fits in 16.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

struct ImportResult {
    // added and skipped count accounts only. Segment outcomes are in counts, and settings_err
    // holds the one failure that turns the answer into 500.
    int64_t added = 0;
    int64_t skipped = 0;
    store::ImportCount counts;
    Error settings_err;
};

}  // namespace

void AdminTransferEndpoints::addRoutes(http::Router& r, const Guards& g) {
    r.add("GET /api/admin/export", g.admin(this, &AdminTransferEndpoints::handleExport));
    // The import route carries its own body limit, kImportBodyLimit, which handleImport reports in
    // MiB.
    r.add("POST /api/admin/import", g.admin(this, &AdminTransferEndpoints::handleImport), kImportBodyLimit);
}

Task AdminTransferEndpoints::handleExport(Exchange& ex) {
    const std::string what = ex.query_value("what");
    // An empty or blank "what" exports everything. Any other unknown value exports only the header
    // fields.
    const bool all = str::trim(what).empty();
    auto job = [this, what, all]() -> Result<bj::object> {
        bj::object o;
        const int64_t now = d_.store->now();
        o["kind"] = kKind;
        o["version"] = version::Version();
        o["exportedAt"] = now;
        if (all || what == "users") {
            auto users = d_.store->ListUsers(std::chrono::minutes(15));
            if (!users) return users.error();
            if (!users->empty()) {
                bj::array list;
                for (const auto& u : *users) {
                    list.emplace_back(ExportedUser{u.Email, u.PasswordHash, u.CreatedAt, u.ConfirmedAt, u.Blocked,
                                                   u.Reason}
                                          .ToJSON());
                }
                o["users"] = std::move(list);
            }
        }
        if (all || what == "settings") {
            auto [settings, err] = d_.store->Settings();
            if (err) return err;
            settings.SMTP.Password.clear();
            settings.TelegramProxy.Pass.clear();
            o["settings"] = settings.ToJSON();
        }
        if (all || what == "segments") {
            // The sealed flag becomes true as soon as any node of any segment has a secret, and
            // decides whether the note is added.
            auto segments = d_.store->ExportSegments("");
            if (!segments) return segments.error();
            bool sealed = false;
            if (!segments->empty()) {
                bj::array list;
                for (const auto& seg : *segments) {
                    for (const auto& n : seg.Nodes) sealed = sealed || !n.SSHSecret.empty();
                    list.emplace_back(seg.ToJSON());
                }
                o["segments"] = std::move(list);
            }
            if (sealed) o["note"] = kSealedNote;
        }
        return o;
    };
    auto bundle = co_await RunBlocking(d_.pool, std::move(job));
    if (!bundle) {
        httpError(ex, status::internal_server_error, bundle.error().text());
        co_return;
    }
    // The file name holds fixed words and the date only, never text from the
    // request or the database, so nothing can break out of the header.
    std::string word = "export";
    if (all) word = "all";
    // Example: what = "users" exported on 2026-12-14 gives orblat-users-2026-12-14.json. An
    // unknown value keeps the word "export".
    for (const char* known : {"users", "settings", "segments"}) {
        if (what == known) word = known;
    }
    // The date comes from the exportedAt that the job itself set, so it is always an int64.
    const std::string date = dateOf((*bundle)["exportedAt"].as_int64());
    ex.res().set(http::bhttp::field::content_disposition,
                 "attachment; filename=\"orblat-" + word + "-" + date + ".json\"");
    writeJSON(ex, status::ok, *bundle);
}

Task AdminTransferEndpoints::handleImport(Exchange& ex) {
    // The body-limit check comes before parsing, so an oversized body is refused with 413 without
    // being read as JSON.
    if (ex.body_too_large()) {
        httpError(ex, status::payload_too_large,
                  "the file is too large: an import takes at most " + std::to_string(kImportBodyLimit >> 20) + " MiB");
        co_return;
    }
    boost::system::error_code ec;
    bj::value doc = bj::parse(ex.req().body(), ec);
    // Too deep a nesting gets its own message; every other parse error gets the generic one.
    if (ec == bj::error::too_deep) {
        httpError(ex, status::bad_request, "the file nests too deep to be an export from this program");
        co_return;
    }
    if (ec) {
        httpError(ex, status::bad_request, "the request body is not valid JSON");
        co_return;
    }
    std::string kind;
    if (!doc.is_object() || json::Read(doc.get_object(), "kind", kind) || kind != kKind) {
        httpError(ex, status::bad_request, "this file is not an export from this program");
        co_return;
    }
    // The bundle is shared so the job on the blocking pool can own it after the request's locals
    // go.
    auto bundle = std::make_shared<Bundle>();
    if (auto e = readBundle(doc.get_object(), *bundle)) {
        httpError(ex, status::bad_request, e.text());
        co_return;
    }
    doc = nullptr;  // the records are all read out; let the document go before the long part

    auto job = [this, bundle]() {
        ImportResult r;
        for (const auto& u : bundle->users) {
            const std::string email = store::NormalizeEmail(u.Email);
            if (u.Unreadable) {
                d_.log.warn("importing an account", {{"email", ""}, {"err", "the record cannot be read"}});
                ++r.skipped;
                continue;
            }
            // An address that normalizes to empty is dropped without being counted as added or as
            // skipped.
            if (email.empty()) continue;
            // An address that already exists is skipped, and its stored account is left unchanged.
            if (d_.store->UserByEmail(email)) {
                ++r.skipped;
                continue;
            }
            if (auto e = d_.store->ImportUser(email, u.PasswordHash, u.CreatedAt, u.ConfirmedAt, u.Blocked, u.Reason)) {
                d_.log.warn("importing an account", {{"email", email}, {"err", e}});
                ++r.skipped;
                continue;
            }
            ++r.added;
        }
        for (const auto& seg : bundle->segments) {
            if (!seg) {
                d_.log.warn("importing a segment", {{"name", ""}, {"owner", ""}, {"err", "the record cannot be read"}});
                ++r.counts.SegmentsSkipped;
                continue;
            }
            auto count = d_.store->ImportSegment(*seg);
            if (!count) {
                d_.log.warn("importing a segment", {{"name", seg->Name}, {"owner", seg->OwnerEmail}, {"err", count.error()}});
                ++r.counts.SegmentsSkipped;
                continue;
            }
            // The store's per-segment counts are added into the running totals for segments, nodes
            // and invites.
            r.counts += *count;
        }
        if (bundle->settings) {
            store::Settings next = *bundle->settings;
            auto [current, err] = d_.store->Settings();
            // If the current settings cannot be read, the file's record is saved as it stands,
            // with no stored passwords carried over.
            if (!err) {
                if (next.SMTP.Password.empty()) next.SMTP.Password = current.SMTP.Password;
                if (next.TelegramProxy.Pass.empty()) next.TelegramProxy.Pass = current.TelegramProxy.Pass;
            }
            r.settings_err = d_.store->SaveSettings(next);
        }
        return r;
    };
    auto r = co_await RunBlocking(d_.pool, std::move(job));
    // Only a settings failure answers 500. Accounts and segments stored before it stay stored.
    if (r.settings_err) {
        httpError(ex, status::internal_server_error, r.settings_err.text());
        co_return;
    }
    d_.log.info("an export was imported", {{"added", r.added},
                                            {"skipped", r.skipped},
                                            {"segments", r.counts.Segments},
                                            {"nodes", r.counts.Nodes},
                                            {"invites", r.counts.Invites}});
    bj::object o;
    o["added"] = r.added;
    o["skipped"] = r.skipped;
    o["segments"] = r.counts.ToJSON();
    writeJSON(ex, status::ok, o);
}

}  // namespace orblat::api
