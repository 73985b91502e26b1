/*
 * Keeps the node's enrollment record as one JSON object in a state directory, and derives the
 * identities the client sends when it enrolls. StateDir::Open makes sure the directory exists and
 * keeps its canonical path. Load, Save and Forget all act on the single file under that path. Save
 * writes the whole file at once with mode 0600 and leaves out empty optional fields; Load reads
 * them back and treats a missing file or an empty token as nothing stored. ReadMachineID and
 * HardwareID are separate helpers, and HardwareID hashes the machine identity together with a
 * state path.
 */
#include "state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "auth/password.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"

namespace orblat::node {

namespace bj = boost::json;

Result<StateDir> StateDir::Open(const std::string& dir) {
    if (auto err = files::MakeDirs(dir, 0700)) return err.wrap("preparing the state directory");
    std::error_code ec;
    // canonical runs only after MakeDirs has created the directory, so it can resolve symlinks and
    // relative parts; path() then no longer depends on the working directory.
    auto abs = std::filesystem::canonical(dir, ec);
    if (ec) return Error::New("preparing the state directory: " + dir + ": " + ec.message());
    return StateDir(abs.string());
}

Result<std::optional<StoredNode>> StateDir::Load() const {
    auto text = files::ReadFile(file());
    if (!text) {
        // A missing file is a normal first start, not a failure, so it gives an empty optional.
        if (text.error().is(files::ErrNotExist())) return std::optional<StoredNode>{};
        return text.error().wrap("reading the node token");
    }
    auto v = json::Parse(*text);
    if (!v || !v->is_object()) return Error::New("reading the node token: " + file() + " is not a JSON object");
    const auto& o = v->as_object();
    StoredNode n;
    for (auto [key, dest] : {std::pair{"server", &n.Server}, {"nodeId", &n.NodeID}, {"nodeToken", &n.NodeToken},
                             {"segmentId", &n.SegmentID}, {"segment", &n.Segment}, {"cidr", &n.CIDR},
                             {"tap", &n.Tap}, {"netns", &n.Netns}, {"ca", &n.CA}}) {
        if (auto err = json::Read(o, key, *dest)) return err.wrap("reading the node token");
    }
    if (auto err = json::Read(o, "off", n.Off)) return err.wrap("reading the node token");
    // A file that parses but holds an empty token counts as nothing stored, the same as a missing
    // file.
    if (n.NodeToken.empty()) return std::optional<StoredNode>{};
    return std::optional<StoredNode>(std::move(n));
}

Error StateDir::Save(const StoredNode& n) const {
    bj::object o;
    o["server"] = n.Server;
    o["nodeId"] = n.NodeID;
    o["nodeToken"] = n.NodeToken;
    o["segmentId"] = n.SegmentID;
    o["segment"] = n.Segment;
    // Optional fields are written only when non-empty, and "off" only when true.
    for (auto [key, value] : {std::pair{"cidr", &n.CIDR}, {"tap", &n.Tap}, {"netns", &n.Netns}, {"ca", &n.CA}}) {
        if (!value->empty()) o[key] = *value;
    }
    if (n.Off) o["off"] = true;
    return files::WriteAtomic(file(), json::EncodeIndent(o) + "\n", 0600, false).wrap("saving the node token");
}

Error StateDir::Forget() const {
    // A file that is already gone counts as forgotten, so ENOENT is success. errno is read
    // straight after unlink, before any other call can change it.
    if (::unlink(file().c_str()) != 0 && errno != ENOENT) {
        return Error::New("forgetting the node token: " + file() + ": " + std::strerror(errno));
    }
    return {};
}

std::string ReadMachineID() {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto t = files::ReadFile(p);
        if (t) {
            auto id = std::string(str::trim(*t));
            if (!id.empty()) return id;
        }
    }
    char host[256] = {};
    // Passing one byte less than the zero-filled buffer keeps a terminating zero even when the
    // name is truncated.
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return "unknown";
}

std::string HardwareID(const std::string& machine_id, const std::string& state_path) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The client's old name stays in the digest: machines keep their identity.
    const std::string digest = auth::Sha256("orblat-node\n" + machine_id + "\n" + state_path);
    std::string out;
    // Each digest byte becomes two lowercase hex digits, high nibble first; for example, byte 0x3c
    // gives "3c".
    for (unsigned char c : digest) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

}  // namespace orblat::node
