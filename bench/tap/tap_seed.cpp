// Prepares a server folder for the TAP benchmark: an owner, one segment that
// admits machines at once, and an invitation; prints the invitation code.
//
//   tap_seed DIR CIDR MTU
//
// The store is written before the server opens it, as the end-to-end tests do.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/store.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tap_seed DIR CIDR MTU\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir + "/data");
    auto st = orblat::store::Store::Open(dir + "/data/lattice.db");
    if (!st) {
        std::fprintf(stderr, "opening the store: %s\n", st.error().text().c_str());
        return 1;
    }
    auto& store = **st;
    auto user = store.CreateUser("bench@example.com", "a long enough password");
    if (!user) {
        std::fprintf(stderr, "creating the owner: %s\n", user.error().text().c_str());
        return 1;
    }
    auto seg = store.CreateSegment(user->user.ID, "Bench", argv[2], std::atoi(argv[3]), true);
    if (!seg) {
        std::fprintf(stderr, "creating the segment: %s\n", seg.error().text().c_str());
        return 1;
    }
    auto inv = store.CreateInvite(seg->ID, "tap benchmark", 0, 0);
    if (!inv) {
        std::fprintf(stderr, "creating the invitation: %s\n", inv.error().text().c_str());
        return 1;
    }
    std::printf("%s\n", inv->Display.c_str());
    return 0;
}
