/*
 * Checks invites end to end: creating them, looking them up by the forms a person might type,
 * expiry, revocation and deletion, use limits during enrolment, and the JSON shape. LookupInvite
 * only finds an invite that is still usable, while LookupInviteAny finds it in any state, and the
 * tests lean on that difference throughout. Use counts are read back through LookupInviteAny after
 * each enrolment. This includes a concurrent race for the last uses.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "store_fixture.hpp"

using namespace orblat;
using namespace orblat::store;
using orblat::testdir::StoreTest;

using Invites = StoreTest;

// Display is "ORB-" plus 14 characters, 18 in all, Code is 12 characters, and the note is trimmed.
TEST_F(Invites, CreateAndFindByAnyTypedForm) {
    auto seg = segment("10.77.0.0/16");
    auto inv = s->CreateInvite(seg.ID, "  for the office  ", 3, 0);
    ASSERT_TRUE(inv) << inv.error().text();
    ASSERT_EQ(inv->Display.size(), 18u);
    EXPECT_EQ(inv->Display.substr(0, 4), "ORB-");
    EXPECT_EQ(inv->Code.size(), 12u);
    EXPECT_EQ(inv->Note, "for the office");
    EXPECT_EQ(inv->MaxUses, 3);
    EXPECT_EQ(inv->CreatedAt, clock.load());

    // bare drops the "ORB-" prefix and every hyphen. Lookup accepts it, either letter case,
    // surrounding whitespace, the display without its prefix, and "orb" joined straight to bare.
    std::string bare = inv->Display.substr(4);
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    std::string lower = inv->Display;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& typed : {inv->Display, lower, bare, "  " + inv->Display + "\t", inv->Display.substr(4),
                                     "orb" + bare}) {
        auto got = s->LookupInvite(typed);
        ASSERT_TRUE(got) << typed;
        EXPECT_EQ(got->Code, inv->Code);
        EXPECT_EQ(got->Note, "for the office");
        EXPECT_TRUE(s->LookupInviteAny(typed)) << typed;
    }
    // An empty string, the prefix alone, hyphens alone and an all-zero code in display form are
    // not found by either lookup.
    for (const std::string typed : {"", "ORB", "---", "ORB-0000-0000-0000"}) {
        EXPECT_TRUE(s->LookupInvite(typed).error().is(ErrNotFound())) << typed;
        EXPECT_TRUE(s->LookupInviteAny(typed).error().is(ErrNotFound())) << typed;
    }
    // An unknown segment id is refused with ErrNotFound and no invite is made.
    EXPECT_TRUE(s->CreateInvite("0000000000000000", "", 0, 0).error().is(ErrNotFound()));
}

TEST_F(Invites, UsableRules) {
    auto seg = segment("10.77.0.0/16");
    const int64_t t = clock.load();
    auto expiring = invite(seg, 0, t);
    EXPECT_TRUE(s->LookupInvite(expiring.Display));  // exactly now: still usable
    clock = t + 1;
    // One second past its expiry, LookupInvite no longer finds it, but LookupInviteAny still does.
    EXPECT_TRUE(s->LookupInvite(expiring.Display).error().is(ErrNotFound()));
    EXPECT_TRUE(s->LookupInviteAny(expiring.Display));

    auto never = invite(seg, 0, -5);  // 0 or less: never expires
    clock = t + 10'000'000;
    EXPECT_TRUE(s->LookupInvite(never.Display));

    auto revoked = invite(seg);
    ASSERT_FALSE(s->RevokeInvite(revoked.Code));
    ASSERT_FALSE(s->RevokeInvite(revoked.Code));  // twice is fine
    EXPECT_TRUE(s->LookupInvite(revoked.Display).error().is(ErrNotFound()));
    auto any = s->LookupInviteAny(revoked.Display);
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->Revoked);

    // The three invites were made at t, t + 1 and t + 10000000, and they list newest first.
    auto list = s->ListInvites(seg.ID);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].Code, revoked.Code);  // newest first
    EXPECT_EQ((*list)[2].Code, expiring.Code);

    // Revoking or deleting an unknown code reports ErrNotFound. Delete removes the row, so even
    // LookupInviteAny fails afterwards.
    EXPECT_TRUE(s->RevokeInvite("NOPE").is(ErrNotFound()));
    EXPECT_TRUE(s->DeleteInvite("NOPE").is(ErrNotFound()));
    ASSERT_FALSE(s->DeleteInvite(revoked.Code));
    EXPECT_TRUE(s->LookupInviteAny(revoked.Code).error().is(ErrNotFound()));
}

// The first enrolment uses up a single-use invite, and after that it is refused for a new machine
// and a known one alike.
TEST_F(Invites, UseLimits) {
    auto seg = segment("10.77.0.0/16");
    auto once = invite(seg, 1);
    auto first = s->EnrollWithInvite(once.Display, EnrollRequest{"a"});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(s->LookupInviteAny(once.Code)->Uses, 1);
    EXPECT_TRUE(s->LookupInvite(once.Display).error().is(ErrNotFound()));
    EXPECT_TRUE(s->EnrollWithInvite(once.Display, EnrollRequest{"b"}).error().is(ErrNotFound()));
    // Even a machine already known cannot come back with a used-up code.
    EXPECT_TRUE(s->EnrollWithInvite(once.Display, EnrollRequest{"a"}).error().is(ErrNotFound()));

    auto unlimited = invite(seg, 0);
    // A limit of 0 allows any number of uses. Five enrolments of the same machine count five uses
    // but add only one node, so the segment holds a and that one.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->EnrollWithInvite(unlimited.Display, EnrollRequest{"x", "", "", "hw"}));
    EXPECT_EQ(s->LookupInviteAny(unlimited.Code)->Uses, 5);  // a known machine is counted too
    EXPECT_EQ(s->ListNodes(seg.ID)->size(), 2u);

    // The separate steps still work for callers that use them.
    s->ConsumeInvite(unlimited.Code);
    s->ConsumeInvite("NOPE");
    EXPECT_EQ(s->LookupInviteAny(unlimited.Code)->Uses, 6);
}

TEST_F(Invites, FailedEnrolmentDoesNotCountTheUse) {
    auto seg = segment("10.77.0.4/30");
    auto inv = invite(seg, 5);
    ASSERT_TRUE(s->EnrollWithInvite(inv.Display, EnrollRequest{"a"}));
    ASSERT_TRUE(s->EnrollWithInvite(inv.Display, EnrollRequest{"b"}));
    EXPECT_TRUE(s->EnrollWithInvite(inv.Display, EnrollRequest{"c"}).error().is(ErrNoFreeAddress()));
    EXPECT_EQ(s->LookupInviteAny(inv.Code)->Uses, 2);
}

// Eight threads, released together by go, race for a two-use invite. Exactly two get in and six
// see ErrNotFound, in each of five rounds, so the segment ends with 5 × 2 = 10 nodes.
TEST_F(Invites, LastUseCannotBeTakenTwice) {
    auto seg = segment("10.77.0.0/16");
    for (int round = 0; round < 5; ++round) {
        auto inv = invite(seg, 2);
        constexpr int kThreads = 8;
        std::atomic<int> admitted{0}, refused{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                auto r = s->EnrollWithInvite(inv.Display, EnrollRequest{"pc"});
                if (r) ++admitted;
                else if (r.error().is(ErrNotFound())) ++refused;
                else ADD_FAILURE() << r.error().text();
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(admitted.load(), 2);
        EXPECT_EQ(refused.load(), kThreads - 2);
        EXPECT_EQ(s->LookupInviteAny(inv.Code)->Uses, 2);
    }
    EXPECT_EQ(s->ListNodes(seg.ID)->size(), 10u);
}

// The JSON "code" field carries Display, and the raw Code appears nowhere in the text.
TEST_F(Invites, JSONShape) {
    auto seg = segment("10.77.0.0/16");
    auto inv = invite(seg, 2, 1'800'000'000);
    const std::string text = json::Encode(inv.ToJSON());
    EXPECT_EQ(text, "{\"code\":\"" + inv.Display + "\",\"segmentId\":\"" + seg.ID +
                        "\",\"note\":\"\",\"maxUses\":2,\"uses\":0,\"expiresAt\":1800000000,"
                        "\"createdAt\":1700000000,\"revoked\":false}");
    EXPECT_EQ(text.find("\"" + inv.Code + "\""), std::string::npos);
}
