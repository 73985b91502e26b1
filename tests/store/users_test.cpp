/*
 * Exercises the store's account layer through the AccountsTest fixture: creating and finding
 * users, confirmation and reset tokens, sessions, login-failure records, preferences, notification
 * settings, deletion, purging and import. Each test calls the store through st() and moves the
 * fixture clock with at(), measured from kT0. Results are checked through the store's own getters
 * or by reading tables directly with count(), text() and sql(). quickUser, segment, node and
 * invite seed rows. Failures arrive as results whose error() is matched by identity with is() or
 * by its exact text().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "accounts_fixture.hpp"
#include "core/json.hpp"

using namespace orblat;
using namespace orblat::store;
using namespace std::chrono_literals;

namespace {

// An empty subclass, so the TEST_F names read as UsersTest while every helper and all state come
// from AccountsTest.
class UsersTest : public orblat::store::testing::AccountsTest {};

// Addresses are trimmed, including tabs, and lower-cased before they are stored or compared. Every
// refusal in this test leaves the users table holding only the first account.
TEST_F(UsersTest, CreateUserNormalisesAndRefuses) {
    auto r = st().CreateUser("  Alice@Example.COM\t", "secret one");
    ASSERT_TRUE(r) << r.error().text();
    const User& u = r->user;
    EXPECT_EQ(u.Email, "alice@example.com");
    EXPECT_EQ(u.ID.size(), 16u);
    EXPECT_EQ(r->token.size(), 32u);  // 24 bytes, URL-safe base64 without padding
    // CreatedAt is taken from the fixture clock, which has not moved yet.
    EXPECT_EQ(u.CreatedAt, kT0);
    EXPECT_EQ(u.ConfirmedAt, 0);
    EXPECT_FALSE(u.Confirmed());
    EXPECT_TRUE(auth::VerifyPassword(u.PasswordHash, "secret one"));
    // Only the hash of the mailed token is stored, so the plain token exists only in the returned
    // result.
    EXPECT_EQ(u.ConfirmHash, auth::HashToken(r->token));
    // A new account's display preferences.
    EXPECT_TRUE(u.ShowPutty);
    EXPECT_FALSE(u.AllowPasswordOut);
    EXPECT_TRUE(u.ShowTerminal);
    EXPECT_TRUE(u.ShowUpdate);
    EXPECT_FALSE(u.NoteFirst);
    EXPECT_FALSE(u.ShowSys);
    EXPECT_FALSE(u.ShowMac);
    EXPECT_TRUE(u.ShowTag);

    // This address differs from the stored one only in case, so it collides after normalisation.
    auto dup = st().CreateUser("ALICE@example.com", "other");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrEmailTaken()));

    // The empty and all-blank inputs fail the address check rather than some separate emptiness
    // check, so trimming comes before validation. A valid password does not rescue a bad address.
    for (const char* bad : {"no-at-sign", "", "   "}) {
        auto e = st().CreateUser(bad, "pw");
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().text(), "store: that is not an email address") << bad;
    }
    // With a valid address the password check runs and gives its own auth error.
    auto empty = st().CreateUser("bob@example.com", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "auth: empty password");
    EXPECT_EQ(count("SELECT count(*) FROM users"), 1);

    // Lookup by email applies the same trim and lower-casing as creation.
    auto by_mail = st().UserByEmail(" ALICE@EXAMPLE.COM ");
    ASSERT_TRUE(by_mail);
    EXPECT_EQ(by_mail->ID, u.ID);
    auto by_id = st().GetUser(u.ID);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->Email, "alice@example.com");
    // A well-formed id that matches no row gives ErrNotFound, as does an unknown address.
    EXPECT_TRUE(st().GetUser("0000000000000000").error().is(ErrNotFound()));
    EXPECT_TRUE(st().UserByEmail("nobody@example.com").error().is(ErrNotFound()));
}

TEST_F(UsersTest, ConfirmationTokensWorkOnce) {
    auto r = st().CreateUser("carol@example.com", "pw");
    ASSERT_TRUE(r);
    const std::string id = r->user.ID;

    // A fresh token replaces the mailed one.
    auto second = st().NewConfirmToken(id);
    ASSERT_TRUE(second) << second.error().text();
    // Only one confirm hash is kept per user, so issuing a second token makes the first one stop
    // matching.
    EXPECT_TRUE(st().ConfirmUserByToken(r->token).error().is(ErrNotFound()));

    // Moving the clock 60 seconds makes ConfirmedAt distinguishable from CreatedAt.
    at(kT0 + 60);
    auto confirmed = st().ConfirmUserByToken(*second);
    ASSERT_TRUE(confirmed) << confirmed.error().text();
    EXPECT_EQ(confirmed->ConfirmedAt, kT0 + 60);
    EXPECT_TRUE(confirmed->Confirmed());
    EXPECT_EQ(confirmed->ConfirmHash, "");
    EXPECT_EQ(st().GetUser(id)->ConfirmedAt, kT0 + 60);

    EXPECT_TRUE(st().ConfirmUserByToken(*second).error().is(ErrNotFound()));
    // An empty token never matches, even though the stored hash is now empty.
    EXPECT_TRUE(st().ConfirmUserByToken("").error().is(ErrNotFound()));
    // A confirmed user can get no new confirm token, and this refusal uses the same ErrNotFound as
    // an unknown id.
    EXPECT_TRUE(st().NewConfirmToken(id).error().is(ErrNotFound()));
    EXPECT_TRUE(st().NewConfirmToken("0000000000000000").error().is(ErrNotFound()));
}

TEST_F(UsersTest, PasswordChangeEndsEverySessionOfTheUser) {
    const std::string id = quickUser("dave@example.com");
    const std::string other = quickUser("erin@example.com");
    auto s1 = st().CreateSession(id, SessionUser, 12h);
    auto s2 = st().CreateSession(id, SessionUser, 12h);
    auto s_other = st().CreateSession(other, SessionUser, 12h);
    auto s_admin = st().CreateSession("", SessionAdmin, 12h);
    ASSERT_TRUE(s1 && s2 && s_other && s_admin);

    // The empty password is refused before anything changes, so s1 still resolves to the user.
    auto refused = st().SetUserPassword(id, "");
    EXPECT_EQ(refused.text(), "auth: empty password");
    EXPECT_EQ(st().ValidSession(*s1).UserID, id);

    // SetUserPassword returns an error value that tests false on success.
    ASSERT_FALSE(st().SetUserPassword(id, "new secret"));
    EXPECT_TRUE(auth::VerifyPassword(st().GetUser(id)->PasswordHash, "new secret"));
    // An empty Kind means no session was found. Both of this user's sessions are gone, while the
    // other user's session and the admin session, which has an empty user id, survive.
    EXPECT_EQ(st().ValidSession(*s1).Kind, "");
    EXPECT_EQ(st().ValidSession(*s2).UserID, "");
    EXPECT_EQ(st().ValidSession(*s_other).UserID, other);
    EXPECT_EQ(st().ValidSession(*s_admin).Kind, "admin");

    EXPECT_TRUE(st().SetUserPassword("0000000000000000", "x").is(ErrNotFound()));
}

TEST_F(UsersTest, ResetTokens) {
    const std::string id = quickUser("frank@example.com");
    // Both an unknown address and an unknown or empty token report ErrNotFound.
    EXPECT_TRUE(st().NewResetToken("ghost@example.com", 2h).error().is(ErrNotFound()));
    EXPECT_TRUE(st().ResetPasswordByToken("", "x").error().is(ErrNotFound()));
    EXPECT_TRUE(st().ResetPasswordByToken("unknown", "x").error().is(ErrNotFound()));

    // The reset request normalises the address the same way CreateUser does.
    auto r = st().NewResetToken(" FRANK@example.com", 2h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->user.ID, id);
    EXPECT_EQ(r->token.size(), 32u);
    auto session = st().CreateSession(id, SessionUser, 12h);
    ASSERT_TRUE(session);
    st().RecordLoginFailure("frank@example.com", "192.0.2.1");

    // A refused password keeps the token usable.
    EXPECT_EQ(st().ResetPasswordByToken(r->token, "").error().text(), "auth: empty password");

    // The token was issued at kT0 with a 2h lifetime, so it expires at kT0 + 7200. Using it at
    // exactly that second still succeeds, so expiry is inclusive.
    at(kT0 + 2 * 3600);  // expiry exactly now still works
    auto done = st().ResetPasswordByToken(r->token, "fresh");
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->ID, id);
    EXPECT_TRUE(auth::VerifyPassword(done->PasswordHash, "fresh"));
    // Like SetUserPassword, a reset ends the user's existing sessions.
    EXPECT_EQ(st().ValidSession(*session).UserID, "");
    EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 0);
    // The token is single use: the hash is cleared on success.
    EXPECT_TRUE(st().ResetPasswordByToken(r->token, "again").error().is(ErrNotFound()));

    // An expired token is cleared when presented, so it stays dead.
    at(kT0);
    // This token expires at kT0 + 7200 and is presented one second later. The refusal also wipes
    // reset_hash and reset_expires, so winding the clock back to kT0 cannot revive it.
    auto old = st().NewResetToken("frank@example.com", 2h);
    ASSERT_TRUE(old);
    at(kT0 + 2 * 3600 + 1);
    EXPECT_TRUE(st().ResetPasswordByToken(old->token, "late").error().is(ErrNotFound()));
    EXPECT_EQ(text("SELECT reset_hash FROM users WHERE id = ?", {id}), "");
    EXPECT_EQ(count("SELECT reset_expires FROM users WHERE id = ?", {id}), 0);
    at(kT0);
    EXPECT_TRUE(st().ResetPasswordByToken(old->token, "late").error().is(ErrNotFound()));
    // The refused late resets left the password from the earlier successful reset in place.
    EXPECT_TRUE(auth::VerifyPassword(st().GetUser(id)->PasswordHash, "fresh"));

    // A newer token replaces an older one.
    auto a = st().NewResetToken("frank@example.com", 2h);
    // Only one reset hash is kept per user, so b overwrites a.
    auto b = st().NewResetToken("frank@example.com", 2h);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(st().ResetPasswordByToken(a->token, "x").error().is(ErrNotFound()));
    EXPECT_TRUE(st().ResetPasswordByToken(b->token, "y"));
}

TEST_F(UsersTest, TouchBlockAndPreferences) {
    const std::string id = quickUser("gina@example.com");
    at(kT0 + 10);
    // TouchUser stamps LastSeen from the clock and records the IP and the country.
    st().TouchUser(id, "198.51.100.7", "Germany");
    at(kT0 + 20);
    st().TouchUser(id, "198.51.100.8", "");  // nothing known: the country stays
    auto u = st().GetUser(id);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->LastSeen, kT0 + 20);
    EXPECT_EQ(u->LastIP, "198.51.100.8");
    EXPECT_EQ(u->Country, "Germany");
    // An unknown id returns nothing that is checked here, and the call must not disturb the real
    // user.
    st().TouchUser("0000000000000000", "1.2.3.4", "X");  // ignored

    ASSERT_FALSE(st().SetUserBlocked(id, true, "spam"));
    u = st().GetUser(id);
    EXPECT_TRUE(u->Blocked);
    EXPECT_EQ(u->Reason, "spam");
    // Unblocking clears Reason whatever text is passed.
    ASSERT_FALSE(st().SetUserBlocked(id, false, "ignored when unblocking"));
    u = st().GetUser(id);
    EXPECT_FALSE(u->Blocked);
    EXPECT_EQ(u->Reason, "");
    EXPECT_TRUE(st().SetUserBlocked("0000000000000000", true, "x").is(ErrNotFound()));

    Preferences p;
    p.ShowPutty = false;
    p.AllowPasswordOut = true;
    p.ShowTerminal = false;
    p.ShowUpdate = false;
    p.NoteFirst = true;
    p.ShowSys = true;
    p.ShowMac = true;
    p.ShowTag = false;
    ASSERT_FALSE(st().SetUserPreferences(id, p));
    u = st().GetUser(id);
    // The Preferences are rebuilt from the User fields in declaration order and compared as
    // encoded JSON, which checks all eight flags at once.
    EXPECT_EQ(json::Encode(Preferences{u->ShowPutty, u->AllowPasswordOut, u->ShowTerminal, u->ShowUpdate,
                                       u->NoteFirst, u->ShowSys, u->ShowMac, u->ShowTag}
                               .ToJSON()),
              json::Encode(p.ToJSON()));
    EXPECT_TRUE(st().SetUserPreferences("0000000000000000", p).is(ErrNotFound()));
}

TEST_F(UsersTest, PreferencesJSON) {
    Preferences p;
    // The key order and names here are the encoding's fixed layout.
    EXPECT_EQ(json::Encode(p.ToJSON()),
              R"({"showPutty":true,"allowPasswordOut":false,"showTerminal":true,"showUpdate":true,)"
              R"("noteFirst":false,"showSys":false,"showMac":false,"showTag":true})");
    // Decode matches keys without regard to case ("showmac"), and keys that are absent keep their
    // current values, so ShowPutty stays true.
    auto v = json::Parse(R"({"showmac":true,"showTag":false})");
    ASSERT_TRUE(v);
    ASSERT_FALSE(p.Decode(v->get_object()));
    EXPECT_TRUE(p.ShowMac);
    EXPECT_FALSE(p.ShowTag);
    EXPECT_TRUE(p.ShowPutty);
    // A value of the wrong type makes Decode return an error, which tests true.
    auto bad = json::Parse(R"({"showSys":"yes"})");
    EXPECT_TRUE(p.Decode(bad->get_object()));
}

TEST_F(UsersTest, NotificationsReadOverDefaults) {
    const std::string id = quickUser("hana@example.com");
    const std::string defaults = json::Encode(Notifications{}.ToJSON());
    EXPECT_EQ(defaults,
              R"({"telegramOn":false,"telegramToken":"","telegramChats":"","telegramSilent":false,)"
              R"("mailOn":false,"mailTo":"","lang":"ru","tz":"Europe/Moscow","nodeOnline":true,)"
              R"("nodeOffline":true,"nodePending":true,"loginFailed":true,"nodeFlapping":true,"allNodes":false})");

    struct Case {
        const char* stored;
        const char* why;
        bool mail_on;
    };
    // Each row is raw text put straight into users.notify plus the MailOn value expected back.
    // Every other field must equal the defaults. Unreadable or ill-typed text yields the defaults
    // rather than an error, and a single wrong type discards the whole text, including a valid
    // mailOn.
    const Case cases[] = {
        {"", "never saved", false},
        {"  \n", "blank", false},
        {"{not json", "not JSON", false},
        {"[1,2]", "not an object", false},
        {R"({"mailOn":true,"lang":7})", "a wrong type spoils the whole text", false},
        {R"({"mailOn":true})", "only one key", true},
        {R"({"MAILON":true})", "keys match without regard to case", true},
    };
    for (const auto& c : cases) {
        // Writing the column directly bypasses SaveNotifications, so Notifications() alone is
        // tested on arbitrary stored text.
        sql("UPDATE users SET notify = ? WHERE id = ?", {c.stored, id});
        auto n = st().Notifications(id);
        ASSERT_TRUE(n) << c.why << ": " << n.error().text();
        Notifications want;
        want.MailOn = c.mail_on;
        EXPECT_EQ(json::Encode(n->ToJSON()), json::Encode(want.ToJSON())) << c.why;
    }

    // Every field is set away from its default, so the round trip proves each one is stored and
    // read back.
    Notifications n;
    n.TelegramOn = true;
    n.TelegramToken = "123:abc";
    n.TelegramChats = "1, 2";
    n.TelegramSilent = true;
    n.MailOn = true;
    n.MailTo = "hana@example.com";
    n.Lang = "de";
    n.TZ = "Europe/Berlin";
    n.NodeOnline = false;
    n.NodeOffline = false;
    n.NodePending = false;
    n.LoginFailed = false;
    n.NodeFlapping = false;
    n.AllNodes = true;
    ASSERT_FALSE(st().SaveNotifications(id, n));
    auto back = st().Notifications(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(json::Encode(back->ToJSON()), json::Encode(n.ToJSON()));
    // Every field is written, also the empty and false ones.
    ASSERT_FALSE(st().SaveNotifications(id, Notifications{}));
    // The column holds the complete encoding of the defaults, not only the fields that differ from
    // them.
    EXPECT_EQ(text("SELECT notify FROM users WHERE id = ?", {id}), defaults);

    EXPECT_TRUE(st().Notifications("0000000000000000").error().is(ErrNotFound()));
    EXPECT_TRUE(st().SaveNotifications("0000000000000000", n).is(ErrNotFound()));
}

TEST_F(UsersTest, DeleteUserTakesSegmentsAndSessionsButNotAttempts) {
    const std::string id = quickUser("ivan@example.com");
    const std::string other = quickUser("jane@example.com");
    segment("s1", id, "10.1.0.0/24");
    segment("s2", other, "10.2.0.0/24");
    // A segment with no owner must survive every deletion in this test.
    segment("s3", "", "10.3.0.0/24");  // not adopted by anybody
    node("n1", "s1");
    node("n2", "s2");
    invite("AAAA", "s1");
    invite("BBBB", "s2");
    // Each connection row refers to a node, so n1's row should go with ivan's segment while n2's
    // stays.
    sql("INSERT INTO connections (node_id, connected_at) VALUES ('n1', 1), ('n2', 1)");
    auto mine = st().CreateSession(id, SessionUser, 12h);
    auto theirs = st().CreateSession(other, SessionUser, 12h);
    auto admin = st().CreateSession("", SessionAdmin, 12h);
    st().RecordLoginFailure("ivan@example.com", "192.0.2.9");

    // Unknown id: nothing at all is removed, not even ownerless segments.
    EXPECT_TRUE(st().DeleteUser("").is(ErrNotFound()));
    EXPECT_EQ(count("SELECT count(*) FROM segments"), 3);

    ASSERT_FALSE(st().DeleteUser(id));
    EXPECT_TRUE(st().GetUser(id).error().is(ErrNotFound()));
    EXPECT_EQ(count("SELECT count(*) FROM segments WHERE id = 's1'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE id = 'n1'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM invites WHERE code = 'AAAA'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE node_id = 'n1'"), 0);
    EXPECT_EQ(st().ValidSession(*mine).UserID, "");
    // Everything of others stays.
    EXPECT_EQ(count("SELECT count(*) FROM segments"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM nodes"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM invites"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 1);
    EXPECT_EQ(st().ValidSession(*theirs).UserID, other);
    EXPECT_EQ(st().ValidSession(*admin).Kind, "admin");
    // Login failures are kept by address and survive deletion of the account.
    EXPECT_EQ(*st().CountLoginFailures("ivan@example.com", 1h), 1);

    EXPECT_TRUE(st().DeleteUser(id).is(ErrNotFound()));
}

TEST_F(UsersTest, PurgeUnconfirmedCountAndImport) {
    // old1 and old2 are created 48 hours before kT0 and never confirmed. old_confirmed is created
    // at the same time, and its second argument marks it confirmed, as the Confirmed count of 1
    // shows.
    at(kT0 - 48 * 3600);
    const std::string old1 = quickUser("old1@example.com");
    const std::string old2 = quickUser("old2@example.com");
    const std::string old_confirmed = quickUser("oldc@example.com", kT0 - 40 * 3600);
    at(kT0 - 24 * 3600);  // exactly at the grace boundary: kept
    const std::string boundary = quickUser("edge@example.com");
    at(kT0);
    const std::string young = quickUser("young@example.com");
    // Giving old1 a segment checks that the purge removes owned rows as DeleteUser does.
    segment("sx", old1);
    ASSERT_FALSE(st().SetUserBlocked(old_confirmed, true, "x"));

    // Five accounts in all: old1, old2, old_confirmed, boundary and young. Only old_confirmed is
    // confirmed, and it is also the one blocked.
    auto counts = st().CountUsers();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->Total, 5);
    EXPECT_EQ(counts->Confirmed, 1);
    EXPECT_EQ(counts->Blocked, 1);

    // At kT0 with 24h of grace, the cutoff is kT0 - 86400. old1 and old2, created at kT0 - 172800,
    // fall before it. boundary, created exactly at the cutoff, is kept, and old_confirmed is kept
    // because it is confirmed.
    auto purge = st().DeleteUnconfirmedUsers(24h);
    ASSERT_FALSE(purge.err) << purge.err.text();
    EXPECT_EQ(purge.Deleted, 2);
    auto ids = purge.IDs;
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want{old1, old2};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_EQ(count("SELECT count(*) FROM segments WHERE id = 'sx'"), 0);
    for (const auto& keep : {old_confirmed, boundary, young}) EXPECT_TRUE(st().GetUser(keep)) << keep;

    // A second run finds nothing left to purge.
    EXPECT_EQ(st().DeleteUnconfirmedUsers(24h).Deleted, 0);

    // Import keeps the exported fields; the address is only normalised.
    ASSERT_FALSE(st().ImportUser("  Kim@Example.com ", cheapHash("pw"), 0, kT0 - 5, true, "old block"));
    auto kim = st().UserByEmail("kim@example.com");
    ASSERT_TRUE(kim);
    EXPECT_EQ(kim->CreatedAt, kT0);
    EXPECT_EQ(kim->ConfirmedAt, kT0 - 5);
    EXPECT_TRUE(kim->Blocked);
    EXPECT_EQ(kim->Reason, "old block");
    EXPECT_EQ(kim->ConfirmHash, "");
    EXPECT_TRUE(kim->ShowPutty);
    EXPECT_TRUE(auth::VerifyPassword(kim->PasswordHash, "pw"));
    // Import does not check the address format, and a non-zero creation time such as 123 is stored
    // as given.
    ASSERT_FALSE(st().ImportUser("no-at-sign", cheapHash("pw"), 123, 0, false, ""));
    EXPECT_EQ(st().UserByEmail("no-at-sign")->CreatedAt, 123);

    EXPECT_TRUE(st().ImportUser("KIM@example.com", cheapHash("pw"), 0, 0, false, "").is(ErrEmailTaken()));
    // A malformed hash, an empty one and a plain word are all refused with the same message.
    for (const std::string& bad :
         {std::string("pbkdf2-sha256$999$MDEyMzQ1Njc4OWFiY2RlZg$AAAA"), std::string(""), std::string("plain")}) {
        EXPECT_EQ(st().ImportUser("new@example.com", bad, 0, 0, false, "").text(),
                  "store: that account carries no usable password")
            << bad;
    }
}

TEST_F(UsersTest, ListUsersWithCounts) {
    at(kT0 - 100);
    const std::string a = quickUser("a@example.com");
    at(kT0 - 50);
    const std::string b = quickUser("b@example.com");
    at(kT0);
    segment("sa1", a, "10.1.0.0/24");
    segment("sa2", a, "10.2.0.0/24");
    segment("sb", b, "10.3.0.0/24");
    // The third and fourth node arguments add up into the owner's RxBytes and TxBytes: for a, 100
    // + 200 + 300 = 600 and 10 + 20 + 30 = 60.
    node("na1", "sa1", 100, 10);
    node("na2", "sa1", 200, 20);
    node("na3", "sa2", 300, 30);
    node("nb", "sb", 5000, 5000);

    // Wrong passwords: one too old for a 15-minute window, one exactly at its edge.
    at(kT0 - 20 * 60);
    st().RecordLoginFailure("A@example.com", "192.0.2.1");
    at(kT0 - 15 * 60);
    st().RecordLoginFailure("a@example.com", "192.0.2.1");
    at(kT0 - 60);
    st().RecordLoginFailure("a@example.com", "192.0.2.1");
    st().RecordLoginFailure("a@EXAMPLE.com", "192.0.2.2");
    at(kT0);
    // The users come back in creation order: a at kT0 - 100, b at kT0 - 50, then c at kT0.
    const std::string c = quickUser("c@example.com");

    // Zero and negative windows give the same counts as 15 minutes.
    for (auto window : {std::chrono::seconds(15min), std::chrono::seconds(0), std::chrono::seconds(-5)}) {
        auto list = st().ListUsers(window);
        ASSERT_TRUE(list) << list.error().text();
        ASSERT_EQ(list->size(), 3u);
        const User& ua = (*list)[0];
        const User& ub = (*list)[1];
        const User& uc = (*list)[2];
        EXPECT_EQ(ua.ID, a);
        EXPECT_EQ(ub.ID, b);
        EXPECT_EQ(uc.ID, c);
        EXPECT_EQ(ua.Segments, 2);
        EXPECT_EQ(ua.Nodes, 3);
        EXPECT_EQ(ua.RxBytes, 600);
        EXPECT_EQ(ua.TxBytes, 60);
        EXPECT_EQ(ua.Failures, 2);
        EXPECT_EQ(ub.Segments, 1);
        EXPECT_EQ(ub.Nodes, 1);
        EXPECT_EQ(ub.RxBytes, 5000);
        EXPECT_EQ(ub.Failures, 0);
        EXPECT_EQ(uc.Segments, 0);
        EXPECT_EQ(uc.Nodes, 0);
        EXPECT_EQ(uc.RxBytes, 0);
        EXPECT_EQ(uc.TxBytes, 0);
        // The listing leaves the preferences unread.
        EXPECT_FALSE(ua.ShowPutty);
        EXPECT_FALSE(ua.ShowTag);
        EXPECT_EQ(ua.Email, "a@example.com");
    }
    EXPECT_EQ(st().ListUsers(1h)->at(0).Failures, 4);
    // The same window for the lockout count.
    EXPECT_EQ(*st().CountLoginFailures("A@Example.com", 15min), 2);
    st().ClearLoginFailures("a@EXAMPLE.COM");
    EXPECT_EQ(*st().CountLoginFailures("a@example.com", 24h), 0);
    // The subject is lower-cased even with an "admin:" prefix, and an empty IP is accepted.
    st().RecordLoginFailure("admin:Root", "");
    EXPECT_EQ(text("SELECT subject FROM login_attempts"), "admin:root");
}

TEST_F(UsersTest, SessionsExpireAndArePurged) {
    const std::string id = quickUser("lee@example.com");
    auto user = st().CreateSession(id, SessionUser, 12h);
    auto admin = st().CreateSession("", SessionAdmin, 12h);
    auto short_lived = st().CreateSession(id, SessionUser, 10s);
    ASSERT_TRUE(user && admin && short_lived);
    EXPECT_EQ(user->size(), 43u);  // 32 bytes, URL-safe base64 without padding
    EXPECT_NE(*user, *admin);
    // The table stores the token's hash, never the token itself.
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE token_hash = ?", {auth::HashToken(*user)}), 1);

    auto s = st().ValidSession(*user);
    EXPECT_EQ(s.UserID, id);
    EXPECT_EQ(s.Kind, "user");
    s = st().ValidSession(*admin);
    EXPECT_EQ(s.UserID, "");
    EXPECT_EQ(s.Kind, "admin");
    // An empty token or a malformed one yields an empty session rather than an error.
    EXPECT_EQ(st().ValidSession("").Kind, "");
    EXPECT_EQ(st().ValidSession("not a token").Kind, "");

    at(kT0 + 12 * 3600);  // the last valid second
    EXPECT_EQ(st().ValidSession(*user).UserID, id);
    at(kT0 + 12 * 3600 + 1);
    EXPECT_EQ(st().ValidSession(*user).Kind, "");
    at(kT0);  // the expired row is gone, not just refused
    EXPECT_EQ(st().ValidSession(*user).Kind, "");

    at(kT0 + 11);
    st().PurgeExpiredSessions();
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
    at(kT0);
    EXPECT_EQ(st().ValidSession(*short_lived).Kind, "");
    EXPECT_EQ(st().ValidSession(*admin).Kind, "admin");

    auto a1 = st().CreateSession(id, SessionUser, 1h);
    auto a2 = st().CreateSession(id, SessionUser, 1h);
    ASSERT_TRUE(a1 && a2);
    // The result is the number of rows removed: a1 and a2, since the older user sessions are
    // already gone.
    auto n = st().DeleteUserSessions(id);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    // An empty id names no user: the administrator's sessions stay.
    EXPECT_EQ(*st().DeleteUserSessions(""), 0);
    EXPECT_EQ(st().ValidSession(*admin).Kind, "admin");
    ASSERT_FALSE(st().DeleteSession(*admin));
    EXPECT_EQ(st().ValidSession(*admin).Kind, "");
    EXPECT_FALSE(st().DeleteSession(*admin));  // already gone: no error
}

// The encoding has a fixed key order. It leaves out PasswordHash and ConfirmHash entirely, and it
// adds "reason" only when Reason is non-empty.
TEST(UserJSON, KeysAndOmittedReason) {
    User u;
    u.ID = "0123456789abcdef";
    u.Email = "x@example.com";
    u.PasswordHash = "pbkdf2-sha256$1000$a$b";
    u.ConfirmHash = "digest";
    u.Segments = 2;
    u.RxBytes = 5;
    EXPECT_EQ(json::Encode(u.ToJSON()),
              R"({"id":"0123456789abcdef","email":"x@example.com","createdAt":0,"confirmedAt":0,"lastSeen":0,)"
              R"("lastIp":"","country":"","blocked":false,"showPutty":false,"allowPasswordOut":false,)"
              R"("showTerminal":false,"showUpdate":false,"noteFirst":false,"showSys":false,"showMac":false,)"
              R"("showTag":false,"segments":2,"nodes":0,"rxBytes":5,"txBytes":0,"failures":0})");
    u.Reason = "spam";
    EXPECT_EQ(u.ToJSON().at("reason"), "spam");
}

}  // namespace
