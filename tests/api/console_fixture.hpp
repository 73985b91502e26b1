/*
 * Extends the API fixture with two accounts, owner and other, each signed in by a session made
 * straight in the store, so console routes can be called as either without using the sign-in
 * route. call sends the chosen account's cookie, and the form without an account acts as owner.
 * json and errorOf read replies without throwing, and enrol adds a machine through the store with
 * a new invitation.
 */
#pragma once
// The API server with two signed-in accounts ("owner" and "other"), each
// holding a session made directly in the store, and small helpers to call
// the console's routes with either cookie.

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "api_fixture.hpp"

namespace orblat::testing {

class ConsoleFixture : public ApiFixture {
protected:
    struct Account {
        std::string id;
        std::string cookie;  // the Cookie header's value
    };

    void SetUp() override {
        ApiFixture::SetUp();
        // If the base SetUp failed fatally no server is running, so no accounts are made.
        if (HasFatalFailure()) return;
        owner = account("owner@example.org");
        other = account("other@example.org");
    }

    Account account(const std::string& email) {
        auto u = db->CreateUser(email, "secret-password");
        EXPECT_TRUE(u) << u.error().text();
        // A failed CreateUser yields an empty Account; a failed session leaves the cookie with an
        // empty token.
        if (!u) return {};
        auto token = db->CreateSession(u->user.ID, "user", std::chrono::hours(12));
        EXPECT_TRUE(token);
        return Account{u->user.ID, "orblat_session=" + (token ? *token : std::string())};
    }

    HttpResponse call(const Account& who, const std::string& method, const std::string& target,
                      const std::string& body = "") {
        std::vector<std::pair<std::string, std::string>> headers{{"Cookie", who.cookie}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return Fetch(port, method, target, headers, body);
    }
    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        return call(owner, method, target, body);
    }

    static boost::json::value json(const HttpResponse& r) {
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body(), ec);
        // A body that is not JSON gives a null value instead of throwing.
        return ec ? boost::json::value() : v;
    }
    static std::string errorOf(const HttpResponse& r) {
        auto v = json(r);
        // Without an error field the returned marker carries the whole body, so a failed
        // comparison shows what actually came back.
        if (!v.is_object() || !v.as_object().contains("error")) return "<no error: " + r.body() + ">";
        return std::string(v.at("error").as_string());
    }

    // A machine enrolled through the store with a fresh invitation.
    store::Node enrol(const std::string& segment_id, const std::string& name, std::string* token = nullptr) {
        auto inv = db->CreateInvite(segment_id, "", 0, 0);
        EXPECT_TRUE(inv);
        // The hwid joins the segment ID and the name, so enrolled machines differ as long as names
        // within a segment differ.
        auto e = db->EnrollWithInvite(inv->Display, store::EnrollRequest{name, "linux", "1.0.0", "hw-" + segment_id + "-" + name, ""});
        EXPECT_TRUE(e) << (e ? "" : e.error().text());
        if (!e) return {};
        // The token is written only when the caller passes a place for it; a failed enrolment
        // returns an empty Node instead.
        if (token) *token = e->token;
        return e->node;
    }

    Account owner, other;
};

}  // namespace orblat::testing
