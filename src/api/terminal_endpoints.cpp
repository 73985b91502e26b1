// Remote access endpoints. Before a WebSocket upgrade every refusal is a
// JSON answer; after it, the terminal speaks through notes and close codes
// (see terminal/terminal_session.hpp).

#include "api/terminal_endpoints.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "auth/password.hpp"
#include "auth/vault.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "relay/hub.hpp"
#include "relay/websocket.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "terminal/commands.hpp"
#include "terminal/forward_link.hpp"
#include "terminal/terminal_session.hpp"
#include "terminal/ws_conn.hpp"

namespace orblat::api {

namespace {

// 1008 is the WebSocket "policy violation" close code. It is sent when a node's connect-back names
// no waiting session.
constexpr uint16_t kClosePolicy = 1008;

// One exported machine login. When unreadable is set, the vault could not open the saved secret
// and password is left empty.
struct Login {
    std::string id;
    std::string user;
    std::string password;
    bool unreadable = false;
};

bj::object loginJSON(const Login& l) {
    bj::object o;
    o["id"] = l.id;
    o["user"] = l.user;
    o["password"] = l.password;
    // The "unreadable" key appears only when true.
    if (l.unreadable) o["unreadable"] = true;
    return o;
}

// A cookie-authenticated socket: a page of another site must not open it
// with the owner's cookie. Host and port are compared, as for the relay.
bool sameOrigin(const http::Request& req) {
    const auto origin = req.find(http::bhttp::field::origin);
    // A request without an Origin header, as non-browser clients send, passes. Otherwise the
    // Origin must match the Host header.
    if (origin == req.end()) return true;
    return relay::ws::originAllowed(origin->value(), req[http::bhttp::field::host]);
}

}  // namespace

void TerminalEndpoints::addRoutes(http::Router& r, const Guards& g) {
    // Only the connect-back route uses the node guard, which passes the authenticated node to the
    // handler. All the others need a signed-in user.
    r.add("GET /api/v1/forward", g.node(this, &TerminalEndpoints::handleForward));
    r.add("GET /api/nodes/{id}/terminal", g.user(this, &TerminalEndpoints::handleTerminal));
    r.add("PUT /api/nodes/{id}/credentials", g.user(this, &TerminalEndpoints::handleCredentials));
    r.add("GET /api/nodes/{id}/ssh-command", g.user(this, &TerminalEndpoints::handleSSHCommand));
    r.add("DELETE /api/nodes/{id}/host-key", g.user(this, &TerminalEndpoints::handleForgetHostKey));
    r.add("POST /api/segments/{id}/export/logins", g.user(this, &TerminalEndpoints::handleExportLogins));
    r.add("DELETE /api/credentials", g.user(this, &TerminalEndpoints::handleForgetCredentials));
}

asio::awaitable<std::optional<store::Node>> TerminalEndpoints::nodeFromPath(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    // A nullopt means the ownership check failed, and callers write nothing further.
    if (!owned) co_return std::nullopt;
    co_return std::move(owned->node);
}

Task TerminalEndpoints::handleForward(Exchange& ex, const store::Node& node) {
    const std::string session = ex.query_value("session");
    if (session.empty()) {
        httpError(ex, status::bad_request, "no session");
        co_return;
    }
    if (!boost::beast::websocket::is_upgrade(ex.req())) {
        httpError(ex, status::bad_request, "a WebSocket upgrade is needed");
        co_return;
    }
    // No Origin rule here: the peer is the node's client, known by its token.
    terminal::WsConn::Options opts;
    // Zero removes the per-message limit, because the forwarded stream is read in pieces.
    opts.read_limit = 0;  // the stream is read in pieces, whatever a message's size
    auto [ws_ptr, ec] = co_await terminal::AcceptWebSocket(ex.take_stream(), ex.req(), opts);
    // The stream has already been taken, so a failed accept cannot be answered over HTTP.
    if (!ws_ptr) co_return;
    std::shared_ptr<terminal::WsConn> ws(std::move(ws_ptr));

    auto strand = co_await asio::this_coro::executor;
    // The pair has two ends: conn goes through forwards.claim to the terminal waiting on this
    // session, and sock is pumped against the node's WebSocket.
    auto pair = terminal::MakeForwardPair(strand);
    if (!pair) {
        d_.log.error("terminal: could not make a socket pair", {{"err", pair.error()}});
        auto cec = co_await ws->close(boost::beast::websocket::close_code::internal_error, "");
        if (cec) ws->abort();
        co_return;
    }
    auto& [conn, sock] = *pair;
    const auto claimed = d_.forwards.claim(session, node.ID, conn);
    // The session must be waiting and tied to this node's ID. Anything else closes with 1008, and
    // the socket is aborted if the close itself fails.
    if (claimed != terminal::Forwards::Claim::Delivered) {
        auto cec = co_await ws->close(kClosePolicy, "no such session");
        if (cec) ws->abort();
        co_return;
    }
    d_.log.debug("terminal: the node opened its end", {{"node", node.ID}, {"session", session}});
    // The abort is posted to the socket's strand. stop_sub lives until PumpForward returns, so a
    // server stop can end the pump.
    auto stop_sub = ex.stop().subscribe([strand, ws] { asio::post(strand, [ws] { ws->abort(); }); });
    co_await terminal::PumpForward(*ws, sock);
}

Task TerminalEndpoints::handleTerminal(Exchange& ex) {
    auto node = co_await nodeFromPath(ex);
    if (!node) co_return;
    // Every refusal here, in order (not approved, hub missing or machine offline, foreign Origin,
    // no upgrade), is answered as JSON before take_stream hands the connection to the WebSocket.
    if (node->State != store::StateApproved) {
        httpError(ex, status::bad_request, "this machine is not a member yet");
        co_return;
    }
    if (!d_.hub || !d_.hub->Online(node->SegmentID, node->ID)) {
        httpError(ex, status::service_unavailable, "this machine is not connected");
        co_return;
    }
    if (!sameOrigin(ex.req())) {
        httpError(ex, status::forbidden, "this page may not open a terminal here");
        co_return;
    }
    if (!boost::beast::websocket::is_upgrade(ex.req())) {
        d_.log.warn("terminal: could not open the browser socket", {{"err", "not a WebSocket upgrade"}});
        httpError(ex, status::bad_request, "a WebSocket upgrade is needed");
        co_return;
    }
    // The peer is built from the user the user guard attached, plus the client address.
    terminal::TerminalPeer peer{*node, *userOf(ex), clientIP(ex)};
    terminal::WsConn::Options opts;
    opts.read_limit = terminal::kBrowserMessageLimit;
    auto [ws_ptr, ec] = co_await terminal::AcceptWebSocket(ex.take_stream(), ex.req(), opts);
    if (!ws_ptr) {
        d_.log.warn("terminal: could not open the browser socket", {{"err", ec.message()}});
        co_return;
    }
    std::shared_ptr<terminal::WsConn> browser(std::move(ws_ptr));
    // Dereferencing d_.hub is sound here because the online check above already refused a null
    // hub.
    terminal::TerminalDeps deps{*d_.store, *d_.hub, d_.forwards, d_.vault, d_.log, d_.pool};
    deps.forward_wait = d_.forward_wait;
    co_await terminal::RunTerminal(deps, browser, peer, ex.stop());
}

Task TerminalEndpoints::handleCredentials(Exchange& ex) {
    auto node = co_await nodeFromPath(ex);
    if (!node) co_return;
    std::string user, password;
    if (!readJSON(ex, [&](const bj::value& v) -> Error {
            if (!v.is_object()) return Error::New("not an object");
            if (auto e = json::Read(v.as_object(), "user", user)) return e;
            return json::Read(v.as_object(), "password", password);
        })) {
        co_return;
    }
    // An empty password keeps the one saved before.
    std::string sealed = node->SSHSecret;
    if (!password.empty()) {
        auto seal = [this, &password] { return d_.vault.Seal(password); };
        auto s = co_await RunBlocking(d_.pool, std::move(seal));
        if (!s) {
            d_.log.error("storing a machine password", {{"node", node->ID}, {"err", s.error()}});
            httpError(ex, status::internal_server_error, "could not store the password");
            co_return;
        }
        sealed = std::move(*s);
    }
    // Capturing by reference is sound because the coroutine waits for the work to finish.
    auto save = [this, &node, &user, &sealed] { return d_.store->SetNodeCredentials(node->ID, user, sealed); };
    if (auto e = co_await RunBlocking(d_.pool, std::move(save))) {
        respondStoreError(ex, e, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

Task TerminalEndpoints::handleSSHCommand(Exchange& ex) {
    auto node = co_await nodeFromPath(ex);
    if (!node) co_return;
    if (node->SSHUser.empty()) {
        writeJSON(ex, status::ok, bj::object{{"needsLogin", true}});
        co_return;
    }
    const store::User* user = userOf(ex);
    std::string password;
    // withheld is true when a secret exists but is not returned: the account disallows passwords
    // leaving the server, or the vault could not open the secret. In both cases the command is
    // built without a password.
    bool withheld = !node->SSHSecret.empty();
    if (user->AllowPasswordOut && !node->SSHSecret.empty()) {
        auto open = [this, &node] { return d_.vault.Open(node->SSHSecret); };
        auto plain = co_await RunBlocking(d_.pool, std::move(open));
        if (!plain) {
            d_.log.warn("ssh command: the saved password could not be read", {{"node", node->ID}, {"err", plain.error()}});
        } else {
            password = std::move(*plain);
            withheld = false;
        }
    }
    bj::object o;
    // password is empty whenever no secret was saved or it was withheld.
    o["command"] = terminal::puttyCommand(node->SSHUser, node->Address, password);
    o["user"] = node->SSHUser;
    o["address"] = node->Address;
    o["withheld"] = withheld;
    writeJSON(ex, status::ok, o);
}

Task TerminalEndpoints::handleExportLogins(Exchange& ex) {
    auto seg = co_await d_.own.segmentFromPath(ex);
    if (!seg) co_return;
    // The user is copied because it is used across several suspensions.
    const store::User user = *userOf(ex);
    // The steps run in this order: the account policy, the body, the attempt limiter, the account
    // password check, then the collection. A refusal at any step stops before the next.
    if (!user.AllowPasswordOut) {
        httpErrorCode(ex, status::forbidden, "this account does not allow saved passwords to leave the server",
                      "passwordout.off");
        co_return;
    }
    std::string password;
    if (!readJSON(ex, [&](const bj::value& v) -> Error {
            if (!v.is_object()) return Error::New("not an object");
            return json::Read(v.as_object(), "password", password);
        })) {
        co_return;
    }
    const std::string from = clientIP(ex);
    // This limiter is the logins_ limiter the server gives the account and registration areas too,
    // so export attempts count alongside sign-ins. It is checked before the costly hash.
    if (!d_.logins.allow(from)) {
        httpErrorCode(ex, status::too_many_requests, "too many attempts, try again shortly", "throttled");
        co_return;
    }
    auto verify = [&user, &password] { return auth::VerifyPassword(user.PasswordHash, password); };
    if (!co_await RunBlocking(d_.pool, std::move(verify))) {
        httpErrorCode(ex, status::forbidden, "the account password is wrong", "password.wrong");
        co_return;
    }
    // All of this runs on the pool. Machines with no SSH user are skipped. A secret that will not
    // open is logged and flagged, but the export goes on.
    auto collect = [this, &seg]() -> Result<std::vector<Login>> {
        auto nodes = d_.store->ListNodes(seg->ID);
        if (!nodes) return nodes.error();
        std::vector<Login> out;
        for (const auto& n : *nodes) {
            if (n.SSHUser.empty()) continue;
            Login l{n.ID, n.SSHUser, "", false};
            if (!n.SSHSecret.empty()) {
                auto plain = d_.vault.Open(n.SSHSecret);
                if (plain) {
                    l.password = std::move(*plain);
                } else {
                    d_.log.warn("export: a saved password could not be read", {{"node", n.ID}, {"err", plain.error()}});
                    l.unreadable = true;
                }
            }
            out.push_back(std::move(l));
        }
        return out;
    };
    auto logins = co_await RunBlocking(d_.pool, std::move(collect));
    if (!logins) {
        // A store failure is answered with the error's own text.
        httpError(ex, status::internal_server_error, logins.error().text());
        co_return;
    }
    // The log records how many logins were exported and from where, never the passwords.
    d_.log.info("machine logins exported",
                {{"email", user.Email}, {"segment", seg->ID}, {"logins", logins->size()}, {"from", from}});
    bj::array list;
    for (const auto& l : *logins) list.push_back(loginJSON(l));
    writeJSON(ex, status::ok, bj::object{{"logins", std::move(list)}});
}

Task TerminalEndpoints::handleForgetCredentials(Exchange& ex) {
    const store::User* user = userOf(ex);
    // If no user is attached, this answers 401 rather than dereferencing.
    if (!user) {
        httpError(ex, status::unauthorized, "please sign in");
        co_return;
    }
    const std::string id = user->ID;
    // The store returns how many machines had saved logins cleared, and that count is also the
    // answer's body.
    auto forget = [this, &id] { return d_.store->ForgetAllNodeCredentials(id); };
    auto cleared = co_await RunBlocking(d_.pool, std::move(forget));
    if (!cleared) {
        respondStoreError(ex, cleared.error(), store::ErrNotFound());
        co_return;
    }
    d_.log.info("machine logins forgotten", {{"user", id}, {"cleared", *cleared}});
    writeJSON(ex, status::ok, bj::object{{"cleared", *cleared}});
}

Task TerminalEndpoints::handleForgetHostKey(Exchange& ex) {
    auto node = co_await nodeFromPath(ex);
    if (!node) co_return;
    auto clear = [this, &node] { return d_.store->ClearNodeHostKey(node->ID); };
    auto cleared = co_await RunBlocking(d_.pool, std::move(clear));
    if (!cleared) {
        respondStoreError(ex, cleared.error(), store::ErrNotFound());
        co_return;
    }
    // cleared says whether a pin was there. Only then is it logged, but the answer is 204 either
    // way.
    if (*cleared) d_.log.info("host key pin cleared", {{"node", node->ID}});
    writeNoContent(ex);
}

}  // namespace orblat::api
