/*
 * Checks the details a user can set on an enrolled machine: name, note, tag, colour, notification
 * flags and saved login credentials. It also checks how each input is normalised or refused. Every
 * setter returns ErrNotFound for an unknown node id, and a refused value leaves the stored one as
 * it was. The tests read the results back through GetNode.
 */
#include <gtest/gtest.h>

#include "store_fixture.hpp"

using namespace orblat;
using namespace orblat::store;
using orblat::testdir::StoreTest;

using MachineDetails = StoreTest;

TEST_F(MachineDetails, Rename) {
    auto seg = segment("10.77.0.0/16");
    auto a = enroll(seg, "alpha").node;
    auto b = enroll(seg, "beta").node;

    // Name and tag are trimmed, and runs of whitespace in the note and tag, including newline and
    // tab, become single spaces.
    ASSERT_FALSE(s->RenameNode(a.ID, "  Gamma ", "line one\nline\ttwo", "  red   tag "));
    auto got = s->GetNode(a.ID);
    EXPECT_EQ(got->Name, "Gamma");
    EXPECT_EQ(got->Note, "line one line two");
    EXPECT_EQ(got->Tag, "red tag");

    // Its own name in another letter case stays without a number.
    ASSERT_FALSE(s->RenameNode(a.ID, "GAMMA", "", ""));
    EXPECT_EQ(s->GetNode(a.ID)->Name, "GAMMA");
    EXPECT_EQ(s->GetNode(a.ID)->Note, "");
    // Another machine's name gets one.
    ASSERT_FALSE(s->RenameNode(b.ID, "gamma", "", std::string(30, 't')));
    EXPECT_EQ(s->GetNode(b.ID)->Name, "gamma-2");
    EXPECT_EQ(s->GetNode(b.ID)->Tag, std::string(24, 't'));

    // Refusals change nothing.
    EXPECT_EQ(s->RenameNode(a.ID, "my pc", "n", "t").text(),
              "the name may hold only Latin letters, digits, hyphen, underscore and dot — \" \" cannot be used");
    EXPECT_EQ(s->RenameNode(a.ID, " ", "n", "t").text(), "the computer needs a name");
    // 64 characters is one over the limit.
    EXPECT_EQ(s->RenameNode(a.ID, std::string(64, 'x'), "n", "t").text(),
              "the name is too long: 63 characters at most");
    EXPECT_EQ(s->GetNode(a.ID)->Name, "GAMMA");
    EXPECT_EQ(s->GetNode(a.ID)->Note, "");
    EXPECT_TRUE(s->RenameNode("0000000000000000", "x", "", "").is(ErrNotFound()));
}

TEST_F(MachineDetails, Colour) {
    auto n = enroll(segment("10.77.0.0/16"), "pc").node;
    // The colour is trimmed and lowercased. Only "#" followed by six hex digits is accepted, and
    // an empty string clears it.
    ASSERT_FALSE(s->SetNodeColor(n.ID, " #A0B1C2 "));
    EXPECT_EQ(s->GetNode(n.ID)->Color, "#a0b1c2");
    for (const char* bad : {"red", "#abc", "#a0b1c2ff", "a0b1c2"}) {
        EXPECT_EQ(s->SetNodeColor(n.ID, bad).text(), "store: a colour is #rrggbb, or nothing at all") << bad;
    }
    EXPECT_EQ(s->GetNode(n.ID)->Color, "#a0b1c2");
    ASSERT_FALSE(s->SetNodeColor(n.ID, ""));
    EXPECT_EQ(s->GetNode(n.ID)->Color, "");
    EXPECT_TRUE(s->SetNodeColor("0000000000000000", "#000000").is(ErrNotFound()));
}

TEST_F(MachineDetails, NotifyFlags) {
    auto n = enroll(segment("10.77.0.0/16"), "pc").node;
    // Each call sets both flags, and each flag is stored on its own.
    ASSERT_FALSE(s->SetNodeNotify(n.ID, true, false));
    EXPECT_TRUE(s->GetNode(n.ID)->NotifyTelegram);
    EXPECT_FALSE(s->GetNode(n.ID)->NotifyMail);
    ASSERT_FALSE(s->SetNodeNotify(n.ID, false, true));
    EXPECT_FALSE(s->GetNode(n.ID)->NotifyTelegram);
    EXPECT_TRUE(s->GetNode(n.ID)->NotifyMail);
    EXPECT_TRUE(s->SetNodeNotify("0000000000000000", true, true).is(ErrNotFound()));
}

TEST_F(MachineDetails, SavedLogins) {
    auto mine = segment("10.77.0.0/16", "u1");
    auto mine2 = segment("10.78.0.0/16", "u1");
    auto theirs = segment("10.79.0.0/16", "u2");
    auto a = enroll(mine, "a").node;
    auto b = enroll(mine2, "b").node;
    auto c = enroll(mine, "c").node;
    auto d = enroll(theirs, "d").node;

    // The user name is trimmed, and the secret is stored exactly as given.
    ASSERT_FALSE(s->SetNodeCredentials(a.ID, "  root ", "sealed-a"));
    auto got = s->GetNode(a.ID);
    EXPECT_EQ(got->SSHUser, "root");
    EXPECT_EQ(got->SSHSecret, "sealed-a");
    EXPECT_TRUE(got->HasSSHSecret);
    // A password without a name is not kept.
    ASSERT_FALSE(s->SetNodeCredentials(c.ID, "  ", "sealed-c"));
    EXPECT_EQ(s->GetNode(c.ID)->SSHUser, "");
    EXPECT_EQ(s->GetNode(c.ID)->SSHSecret, "");
    EXPECT_FALSE(s->GetNode(c.ID)->HasSSHSecret);
    ASSERT_FALSE(s->SetNodeCredentials(b.ID, "admin", ""));
    ASSERT_FALSE(s->SetNodeCredentials(d.ID, "root", "sealed-d"));
    EXPECT_TRUE(s->SetNodeCredentials("0000000000000000", "x", "y").is(ErrNotFound()));

    // Only u1's nodes that held something are cleared: a with a name and secret, and b with a name
    // only, giving 2. c held nothing and d belongs to u2, so a second call returns 0.
    auto n = s->ForgetAllNodeCredentials("u1");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(s->GetNode(a.ID)->SSHUser, "");
    EXPECT_FALSE(s->GetNode(a.ID)->HasSSHSecret);
    EXPECT_EQ(s->GetNode(b.ID)->SSHUser, "");
    EXPECT_EQ(s->GetNode(d.ID)->SSHUser, "root");
    EXPECT_EQ(s->GetNode(d.ID)->SSHSecret, "sealed-d");
    EXPECT_EQ(*s->ForgetAllNodeCredentials("u1"), 0);
}
