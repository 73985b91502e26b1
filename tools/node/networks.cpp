/*
 * Keeps each joined network in its own state directory below ROOT/networks, named by the segment
 * id the server gave. A join is staged in a hidden per-process directory and renamed into place by
 * Adopt, so List, which skips dot-named entries, never sees a half-written network. Find resolves
 * a user's word to exactly one network by id, segment name or TAP name. The helpers at the top
 * check whether two IPv4 subnets overlap.
 */
#include "networks.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/files.hpp"
#include "core/strings.hpp"

namespace orblat::node {

namespace fs = std::filesystem;

namespace {

std::optional<std::pair<uint32_t, int>> parseSubnet(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string addr(text.substr(0, slash));
    const std::string bits(text.substr(slash + 1));
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return std::nullopt;
    // Checking for one or two digits first means stoi cannot throw or overflow here.
    if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) return std::nullopt;
    const int n = std::stoi(bits);
    if (n > 32) return std::nullopt;
    return std::pair{ntohl(a.s_addr), n};
}

// Case-insensitive comparison, used for segment names.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool SubnetsOverlap(std::string_view a, std::string_view b) {
    auto x = parseSubnet(a), y = parseSubnet(b);
    // Text that does not parse as a subnet never counts as overlapping.
    if (!x || !y) return false;
    // Two subnets overlap exactly when the shorter prefix holds the other's base.
    const int n = std::min(x->second, y->second);
    const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
    return (x->first & mask) == (y->first & mask);
}

Result<Networks> Networks::Open(const std::string& root) {
    if (auto err = files::MakeDirs(root + "/networks", 0700)) return err.wrap("preparing the state directory");
    std::error_code ec;
    // The canonical path makes every later path absolute and free of symlinks.
    auto abs = fs::canonical(root, ec);
    if (ec) return Error::New("preparing the state directory: " + root + ": " + ec.message());
    // The root keeps tokens and the control socket: root's alone.
    ::chmod(abs.c_str(), 0700);
    return Networks(abs.string());
}

Result<std::vector<Network>> Networks::List() const {
    std::vector<Network> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir(), ec)) {
        const std::string id = entry.path().filename().string();
        // Dot-named entries include the .join- staging directories.
        if (id.empty() || id[0] == '.' || !entry.is_directory()) continue;
        auto n = Get(id);
        if (!n) {
            // A directory with no stored state is passed over; any other failure ends the listing.
            if (n.error().is(files::ErrNotExist())) continue;
            return n.error();
        }
        out.push_back(std::move(*n));
    }
    // If the directory cannot be opened, the loop runs zero times and the error shows up only
    // here.
    if (ec) return Error::New("reading the networks: " + dir() + ": " + ec.message());
    std::sort(out.begin(), out.end(), [](const Network& a, const Network& b) { return a.ID < b.ID; });
    return out;
}

Result<Network> Networks::Get(const std::string& id) const {
    auto st = StateDir::Open(dir() + "/" + id);
    if (!st) return st.error();
    auto stored = st->Load();
    if (!stored) return stored.error();
    // Load succeeded but found nothing stored, which callers treat like a missing network.
    if (!*stored) return files::ErrNotExist();
    return Network{id, st->path(), std::move(**stored)};
}

Result<Network> Networks::Find(const std::string& which) const {
    auto all = List();
    if (!all) return all.error();
    std::vector<Network> found;
    for (auto& n : *all) {
        // A network counts once, however many of the three tests it matches; an empty TAP name
        // never matches.
        if (n.ID == which || sameText(n.Node.Segment, which) || (!n.Node.Tap.empty() && n.Node.Tap == which)) {
            found.push_back(n);
        }
    }
    if (found.empty()) return Error::New("no network is called " + which + "; see: orblat list");
    if (found.size() > 1) {
        return Error::New("several networks are called " + which + "; name one by its id (see: orblat status)");
    }
    return std::move(found.front());
}

Result<StateDir> Networks::Staging() const {
    // The process id keeps concurrent joins apart, and any leftover from an earlier process with
    // the same id is removed first.
    const std::string path = dir() + "/.join-" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove_all(path, ec);
    return StateDir::Open(path);
}

Error Networks::Adopt(const StateDir& staged, const std::string& id) const {
    if (id.empty() || id.find('/') != std::string::npos || id[0] == '.') {
        return Error::New("the server gave a segment id that cannot name a directory: " + id);
    }
    const std::string target = dir() + "/" + id;
    std::error_code ec;
    // The rename cannot replace a non-empty directory, so the old one goes first; `ec` is reused,
    // so only the rename's outcome is reported.
    fs::remove_all(target, ec);  // a network left behind without a token
    fs::rename(staged.path(), target, ec);
    if (ec) return Error::New("saving the network: " + target + ": " + ec.message());
    return {};
}

Error Networks::Remove(const std::string& path) const {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Error::New("removing the network: " + path + ": " + ec.message());
    return {};
}

}  // namespace orblat::node
