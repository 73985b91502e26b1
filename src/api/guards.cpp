/*
 * Implements the request guards and the administrator address rule. Each guard wraps a handler,
 * reads a credential from the request and checks it through the store with RunBlocking on pool_.
 * It calls the wrapped handler only when the check passes; otherwise it answers 401 or 403 itself.
 * The address rule parses the client and the allow-list entries with Boost.Asio, folds IPv4-mapped
 * IPv6 to plain IPv4, and compares subnets bit by bit.
 */
#include "api/guards.hpp"

#include <any>

#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/strings.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parseIP(std::string_view s) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(s), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

std::vector<unsigned char> bytesOf(const ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// The base address and prefix length of a CIDR text, if it is one.
std::optional<std::pair<ip::address, int>> parseSubnet(std::string_view cidr) {
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto base = parseIP(cidr.substr(0, slash));
    if (!base) return std::nullopt;
    int bits = 0;
    const auto len = cidr.substr(slash + 1);
    // At most three digits keeps bits below 1000, so the sum cannot overflow before the range
    // check.
    if (len.empty() || len.size() > 3) return std::nullopt;
    for (char c : len) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits > (base->is_v4() ? 32 : 128)) return std::nullopt;
    return std::pair{*base, bits};
}

bool inSubnet(const ip::address& a, std::string_view cidr) {
    auto subnet = parseSubnet(cidr);
    // An IPv4 client never matches an IPv6 subnet, and the reverse.
    if (!subnet || subnet->first.is_v4() != a.is_v4()) return false;
    const auto b1 = bytesOf(subnet->first);
    const auto b2 = bytesOf(a);
    for (int i = 0; i < subnet->second; ++i) {
        const int byte = i / 8, bit = 7 - i % 8;
        if (((b1[byte] >> bit) & 1) != ((b2[byte] >> bit) & 1)) return false;
    }
    return true;
}

}  // namespace

bool AdminEntryValid(std::string_view entry) {
    const auto e = str::trim(entry);
    // A blank entry is accepted here, and addressAllowed skips it.
    if (e.empty()) return true;
    if (e.find('/') != std::string_view::npos) return parseSubnet(e).has_value();
    return parseIP(e).has_value();
}

const store::User* userOf(const Exchange& ex) {
    // The pointer form of any_cast yields nullptr when the attachment holds another type or
    // nothing.
    auto* held = std::any_cast<std::shared_ptr<const store::User>>(&const_cast<Exchange&>(ex).attachment());
    return held && *held ? held->get() : nullptr;
}

std::string cookieValue(const http::Request& req, std::string_view name) {
    // Starts at the first Cookie field and goes on while the fields that follow are also Cookie
    // fields.
    for (auto it = req.find(http::bhttp::field::cookie); it != req.end() && it->name() == http::bhttp::field::cookie;
         ++it) {
        for (auto part : str::split(it->value(), ';')) {
            part = str::trim(part);
            const auto eq = part.find('=');
            if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
            auto v = part.substr(eq + 1);
            // Surrounding double quotes are removed, so session="abc" gives abc. The first pair
            // with the name wins.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return {};
}

bool addressAllowed(std::string_view client, const std::vector<std::string>& entries) {
    auto a = parseIP(client);
    // A client address that does not parse is refused.
    if (!a) return false;
    for (const auto& raw : entries) {
        const auto e = str::trim(raw);
        if (e.empty()) continue;
        if (e.find('/') != std::string_view::npos) {
            if (inSubnet(*a, e)) return true;
            continue;
        }
        auto b = parseIP(e);
        if (b && *b == *a) return true;
    }
    return false;
}

asio::awaitable<bool> Guards::adminAllowed(const Exchange& ex) const {
    auto [settings, err] = co_await RunBlocking(pool_, [this] { return store_->Settings(); });
    // Every address is let through when the rule is off, when the list is empty, or when the
    // settings read returned an error.
    if (err || !settings.AdminIPsEnabled || settings.AdminIPs.empty()) co_return true;
    co_return addressAllowed(clientIP(ex), settings.AdminIPs);
}

http::Handler Guards::node(NodeHandler h) const {
    return [this, h = std::move(h)](Exchange& ex) -> Task {
        const auto token = bearerToken(ex.req());
        if (token.empty()) {
            httpError(ex, status::unauthorized, "missing node credentials");
            co_return;
        }
        auto lookup = [this, token] { return store_->NodeByToken(token); };
        // The token lookup runs through RunBlocking on pool_; an empty result is answered with
        // 401.
        auto node = co_await RunBlocking(pool_, std::move(lookup));
        if (!node) {
            httpError(ex, status::unauthorized, "unknown node credentials");
            co_return;
        }
        co_await h(ex, *node);
    };
}

http::Handler Guards::user(http::Handler h) const {
    return [this, h = std::move(h)](Exchange& ex) -> Task {
        const auto cookie = cookieValue(ex.req(), kUserCookie);
        if (cookie.empty()) {
            httpError(ex, status::unauthorized, "please sign in");
            co_return;
        }
        auto lookup = [this, cookie]() -> Result<store::User> {
            const auto session = store_->ValidSession(cookie);
            // A session of another kind, such as an administrator session, is treated as not
            // found.
            if (session.Kind != "user") return store::ErrNotFound();
            auto u = store_->GetUser(session.UserID);
            // A valid session whose account no longer loads is deleted.
            if (!u) store_->DeleteSession(cookie);
            return u;
        };
        auto user = co_await RunBlocking(pool_, std::move(lookup));
        if (!user) {
            httpError(ex, status::unauthorized, "please sign in");
            co_return;
        }
        // Blocked is checked only after sign-in succeeded, so a blocked account gets 403 rather
        // than 401.
        if (user->Blocked) {
            httpError(ex, status::forbidden, "this account is blocked");
            co_return;
        }
        // Stored as shared_ptr<const User>, the exact type that userOf casts back to.
        ex.attachment() = std::make_shared<const store::User>(std::move(*user));
        co_await h(ex);
    };
}

http::Handler Guards::admin(http::Handler h) const {
    return [this, h = std::move(h)](Exchange& ex) -> Task {
        // The address rule comes first, so a refused address gets 403 even with a valid admin
        // cookie.
        if (!co_await adminAllowed(ex)) {
            httpError(ex, status::forbidden, "these pages are not open from this address");
            co_return;
        }
        const auto cookie = cookieValue(ex.req(), kAdminCookie);
        auto check = [this, cookie] { return store_->ValidSession(cookie).Kind == "admin"; };
        // && short-circuits, so an empty cookie gets 401 without a store call.
        const bool ok = !cookie.empty() && co_await RunBlocking(pool_, std::move(check));
        if (!ok) {
            httpError(ex, status::unauthorized, "please sign in");
            co_return;
        }
        co_await h(ex);
    };
}

}  // namespace orblat::api
