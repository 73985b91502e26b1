#pragma once
// A Store over a real database file in a fresh temporary directory, with a
// clock the test moves by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace orblat::testdir {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = store::Store::Open(dir.file("lattice.db"));
        ASSERT_TRUE(st) << st.error().text();
        s = std::move(*st);
        s->SetClock([this] { return clock.load(); });
    }
    void TearDown() override {
        if (s) s->Close();
    }

    // A segment of the given owner on the given subnet; fails the test otherwise.
    store::Segment segment(const std::string& cidr, const std::string& user = "u1", bool auto_approve = false,
                           const std::string& name = "net") {
        auto seg = s->CreateSegment(user, name, cidr, 1400, auto_approve);
        EXPECT_TRUE(seg) << seg.error().text();
        return seg ? *seg : store::Segment{};
    }
    store::Invite invite(const store::Segment& seg, int max_uses = 0, int64_t expires_at = 0) {
        auto inv = s->CreateInvite(seg.ID, "", max_uses, expires_at);
        EXPECT_TRUE(inv) << inv.error().text();
        return inv ? *inv : store::Invite{};
    }
    store::Enrollment enroll(const store::Segment& seg, const std::string& name, const std::string& hwid = "") {
        store::Invite inv;
        inv.SegmentID = seg.ID;
        store::EnrollRequest req;
        req.Name = name;
        req.HWID = hwid;
        req.Platform = "linux";
        req.Version = "1.0";
        auto e = s->EnrollNode(inv, req);
        EXPECT_TRUE(e) << e.error().text();
        return e ? *e : store::Enrollment{};
    }

    testsupport::TempDir dir;
    std::unique_ptr<store::Store> s;
    std::atomic<int64_t> clock{1'700'000'000};
};

}  // namespace orblat::testdir
