/*
 * Maps each protocol record to and from a Boost.JSON object, and wraps the two as Encode and
 * Decode for JSON text. Writers build the object key by key and skip optional members through
 * putText and putInt when they are empty or zero. Readers first require an object, then run every
 * member read and return the first error in argument order. Nested records and peer lists go
 * through readNested and readPeers, which call back into FromJSON for the inner record. Decode
 * parses the text, default-constructs the record and fills it, so any key the text lacks keeps the
 * record's default.
 */
#include "proto/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json.hpp"

namespace orblat::proto {

namespace {

// With omit_empty set, an empty string writes no key at all, so a reader sees the key as absent
// rather than as "".
void putText(bj::object& o, std::string_view key, const std::string& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    o[key] = v;
}

// Integers follow the same rule: with omit_empty a zero writes nothing, so 0 and an absent key
// read back alike.
void putInt(bj::object& o, std::string_view key, int64_t v, bool omit_empty) {
    if (omit_empty && v == 0) return;
    o[key] = v;
}

// A 32-bit float written with the fewest digits that read back as the same
// float, so 0.1f shows as 0.1 and not as its widened double.
bj::value floatValue(float f) {
    char buf[32];
    // One byte of the buffer is kept back for the terminator that strtod needs. The shortest
    // round-trip text is then read as a double, so 0.1f becomes the double 0.1 rather than
    // 0.10000000149….
    auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
    *r.ptr = '\0';
    return bj::value(std::strtod(buf, nullptr));
}

// An empty error passes through as empty. A real one is wrapped with the text "field " and the
// key, so the reader can tell which member failed.
Error fieldError(std::string_view key, const Error& e) { return e ? e.wrap("field " + std::string(key)) : Error{}; }

// Accepts an unsigned value, a non-negative signed value, or a whole double; an absent or null key
// leaves out unchanged. For example, 4096 and 4096.0 both give 4096, while -1, 2.5 and anything
// from 1.8e19 up are refused with the key named.
Error readU64(const bj::object& o, std::string_view key, uint64_t& out) {
    const auto* v = json::Find(o, key);
    if (!v || v->is_null()) return {};
    if (v->is_uint64()) {
        out = v->get_uint64();
        return {};
    }
    if (v->is_int64() && v->get_int64() >= 0) {
        out = static_cast<uint64_t>(v->get_int64());
        return {};
    }
    if (v->is_double()) {
        const double d = v->get_double();
        // The check trunc(d) == d rejects fractions, and the upper bound keeps the cast to
        // uint64_t within range.
        if (d >= 0 && std::trunc(d) == d && d < 1.8e19) {
            out = static_cast<uint64_t>(d);
            return {};
        }
    }
    return fieldError(key, Error::New("json: cannot read this value as an unsigned integer"));
}

Error readFloat(const bj::object& o, std::string_view key, float& out) {
    // d starts from the current value, so a key that json::Read leaves alone writes the same float
    // back.
    double d = out;
    if (auto e = json::Read(o, key, d)) return e;
    // a double beyond the float's range has no float value: converting it is
    // undefined, so the message is refused like any unreadable number
    if (!(std::fabs(d) <= std::numeric_limits<float>::max())) {
        // NaN also lands here, because !(x <= max) is true when the comparison fails. For example,
        // 1e39 is refused while 3.4e38 passes.
        return fieldError(key, Error::New("json: number out of range for a 32-bit float"));
    }
    out = static_cast<float>(d);
    return {};
}

// The returned pointer points into in and is valid only while in lives. Every FromJSON checks this
// first, so a non-object fails before any member is touched.
Result<const bj::object*> objectOf(const bj::value& in) {
    if (!in.is_object()) return Error::New("json: expected an object");
    return &in.as_object();
}

// Reads a nested record; absent or null leaves `out` unchanged.
template <class T>
Error readNested(const bj::object& o, std::string_view key, T& out) {
    const auto* v = json::Find(o, key);
    if (!v || v->is_null()) return {};
    return fieldError(key, FromJSON(*v, out));
}

// A present array replaces out wholesale and never merges with earlier peers. A null element
// becomes a default PeerInfo. The first bad element fails the whole read with out unchanged, since
// peers is assigned only at the end.
Error readPeers(const bj::object& o, std::string_view key, std::vector<PeerInfo>& out) {
    const auto* v = json::Find(o, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fieldError(key, Error::New("json: expected an array"));
    std::vector<PeerInfo> peers;
    peers.reserve(v->get_array().size());
    for (const auto& e : v->get_array()) {
        PeerInfo p;
        if (!e.is_null()) {
            if (auto err = FromJSON(e, p)) return fieldError(key, err);
        }
        peers.push_back(std::move(p));
    }
    out = std::move(peers);
    return {};
}

// Each peer becomes a full object. Callers skip this for an empty list, so the key is then absent.
bj::array peersJSON(const std::vector<PeerInfo>& peers) {
    bj::array a;
    a.reserve(peers.size());
    for (const auto& p : peers) a.emplace_back(ToJSON(p));
    return a;
}

// Runs the reads in order and answers the first error.
template <class... E>
Error firstError(E... errs) {
    // The comma fold runs left to right and keeps out once it is set, so errors (none, E1, E2)
    // give E1. The reads are arguments, so each has already run before this body, and members
    // after a failing one may still have been filled.
    Error out;
    ((out = out ? out : errs), ...);
    return out;
}

}  // namespace

// The keys from protocol through hwid are written even when empty; only the last three drop out
// when empty.
bj::object ToJSON(const EnrollRequest& v) {
    bj::object o;
    o["protocol"] = v.Protocol;
    o["invite"] = v.Invite;
    o["name"] = v.Name;
    o["platform"] = v.Platform;
    o["version"] = v.Version;
    o["hwid"] = v.HWID;
    putText(o, "hwidLegacy", v.HWIDLegacy, true);
    putText(o, "segment", v.Segment, true);
    putText(o, "previous", v.Previous, true);
    return o;
}

bj::object ToJSON(const EnrollResponse& v) {
    bj::object o;
    o["nodeId"] = v.NodeID;
    o["nodeToken"] = v.NodeToken;
    o["segmentId"] = v.SegmentID;
    o["segment"] = v.Segment;
    o["state"] = v.State;
    return o;
}

bj::object ToJSON(const SegmentInfo& v) {
    bj::object o;
    o["id"] = v.ID;
    o["name"] = v.Name;
    o["cidr"] = v.CIDR;
    o["prefix"] = v.Prefix;
    return o;
}

bj::object ToJSON(const PeerInfo& v) {
    bj::object o;
    o["nodeId"] = v.NodeID;
    o["name"] = v.Name;
    o["address"] = v.Address;
    o["mac"] = v.MAC;
    o["online"] = v.Online;
    return o;
}

// segment is written whether or not it is empty, so a reader always finds it; peers is written
// only when there is at least one.
bj::object ToJSON(const NodeConfig& v) {
    bj::object o;
    o["protocol"] = v.Protocol;
    o["state"] = v.State;
    putText(o, "reason", v.Reason, true);
    putText(o, "nodeId", v.NodeID, true);
    putText(o, "name", v.Name, true);
    o["segment"] = ToJSON(v.Segment);
    putText(o, "address", v.Address, true);
    putText(o, "mac", v.MAC, true);
    putInt(o, "mtu", v.MTU, true);
    if (!v.Peers.empty()) o["peers"] = peersJSON(v.Peers);
    putInt(o, "pollSeconds", v.PollSeconds, true);
    return o;
}

bj::object ToJSON(const AdapterReport& v) {
    bj::object o;
    o["mac"] = v.MAC;
    putInt(o, "mtu", v.MTU, true);
    putText(o, "version", v.Version, true);
    return o;
}

// Every key here is optional. memTotal and memUsed go out as unsigned 64-bit values, and cpuPct
// goes through floatValue so the float prints in its short form.
bj::object ToJSON(const SysInfo& v) {
    bj::object o;
    putText(o, "osName", v.OSName, true);
    if (v.MemTotal != 0) o["memTotal"] = v.MemTotal;
    if (v.MemUsed != 0) o["memUsed"] = v.MemUsed;
    if (v.CPUPct != 0) o["cpuPct"] = floatValue(v.CPUPct);
    putInt(o, "at", v.At, true);
    return o;
}

// The key order is relied on: t first, then reason and peers, then segment. Hub::refresh splices
// peer text between t and segment of an encoded empty Control, so reordering these keys breaks
// that splice.
bj::object ToJSON(const Control& v) {
    bj::object o;
    o["t"] = v.T;
    putText(o, "reason", v.Reason, true);
    if (!v.Peers.empty()) o["peers"] = peersJSON(v.Peers);
    o["segment"] = ToJSON(v.Segment);
    putText(o, "mac", v.MAC, true);
    putText(o, "address", v.Address, true);
    putInt(o, "mtu", v.MTU, true);
    putText(o, "session", v.Session, true);
    putInt(o, "port", v.Port, true);
    if (v.Sys) o["sys"] = ToJSON(*v.Sys);
    return o;
}

bj::object ToJSON(const UpdateInfo& v) {
    bj::object o;
    o["version"] = v.Version;
    o["url"] = v.URL;
    o["size"] = v.Size;
    o["available"] = v.Available;
    return o;
}

Error FromJSON(const bj::value& in, EnrollRequest& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "protocol", out.Protocol), json::Read(obj, "invite", out.Invite),
                      json::Read(obj, "name", out.Name), json::Read(obj, "platform", out.Platform),
                      json::Read(obj, "version", out.Version), json::Read(obj, "hwid", out.HWID),
                      json::Read(obj, "hwidLegacy", out.HWIDLegacy), json::Read(obj, "segment", out.Segment),
                      json::Read(obj, "previous", out.Previous));
}

Error FromJSON(const bj::value& in, EnrollResponse& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "nodeId", out.NodeID), json::Read(obj, "nodeToken", out.NodeToken),
                      json::Read(obj, "segmentId", out.SegmentID), json::Read(obj, "segment", out.Segment),
                      json::Read(obj, "state", out.State));
}

Error FromJSON(const bj::value& in, SegmentInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "id", out.ID), json::Read(obj, "name", out.Name),
                      json::Read(obj, "cidr", out.CIDR), json::Read(obj, "prefix", out.Prefix));
}

Error FromJSON(const bj::value& in, PeerInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "nodeId", out.NodeID), json::Read(obj, "name", out.Name),
                      json::Read(obj, "address", out.Address), json::Read(obj, "mac", out.MAC),
                      json::Read(obj, "online", out.Online));
}

// segment goes through readNested and so merges into the members out.Segment already has, while
// peers replaces the whole list.
Error FromJSON(const bj::value& in, NodeConfig& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "protocol", out.Protocol), json::Read(obj, "state", out.State),
                      json::Read(obj, "reason", out.Reason), json::Read(obj, "nodeId", out.NodeID),
                      json::Read(obj, "name", out.Name), readNested(obj, "segment", out.Segment),
                      json::Read(obj, "address", out.Address), json::Read(obj, "mac", out.MAC),
                      json::Read(obj, "mtu", out.MTU), readPeers(obj, "peers", out.Peers),
                      json::Read(obj, "pollSeconds", out.PollSeconds));
}

Error FromJSON(const bj::value& in, AdapterReport& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "mac", out.MAC), json::Read(obj, "mtu", out.MTU),
                      json::Read(obj, "version", out.Version));
}

// The memory fields go through readU64, so a whole-valued double is accepted. cpuPct goes through
// readFloat, so numbers outside the float range are refused.
Error FromJSON(const bj::value& in, SysInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "osName", out.OSName), readU64(obj, "memTotal", out.MemTotal),
                      readU64(obj, "memUsed", out.MemUsed), readFloat(obj, "cpuPct", out.CPUPct),
                      json::Read(obj, "at", out.At));
}

Error FromJSON(const bj::value& in, Control& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    // sys is handled after these reads and only when every one of them succeeded.
    Error err = firstError(json::Read(obj, "t", out.T), json::Read(obj, "reason", out.Reason),
                           readPeers(obj, "peers", out.Peers), readNested(obj, "segment", out.Segment),
                           json::Read(obj, "mac", out.MAC), json::Read(obj, "address", out.Address),
                           json::Read(obj, "mtu", out.MTU), json::Read(obj, "session", out.Session),
                           json::Read(obj, "port", out.Port));
    if (err) return err;
    const auto* sys = json::Find(obj, "sys");
    if (sys && !sys->is_null()) {
        // The read starts from the present Sys, if any, so keys the message lacks keep their
        // earlier values. out.Sys is set only after the read succeeds, so a bad sys leaves it as
        // it was.
        SysInfo s = out.Sys.value_or(SysInfo{});
        if (auto e = FromJSON(*sys, s)) return fieldError("sys", e);
        out.Sys = std::move(s);
    }
    return {};
}

Error FromJSON(const bj::value& in, UpdateInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "version", out.Version), json::Read(obj, "url", out.URL),
                      json::Read(obj, "size", out.Size), json::Read(obj, "available", out.Available));
}

template <class T>
std::string Encode(const T& v) {
    return json::Encode(ToJSON(v));
}

template <class T>
Result<T> Decode(std::string_view text) {
    // A parse failure returns the parser's error. Otherwise the record starts default-constructed,
    // so a NodeConfig whose text has no protocol key reads as kProtocolVersion.
    auto v = json::Parse(text);
    if (!v) return v.error();
    T out;
    if (auto e = FromJSON(*v, out)) return e;
    return out;
}

// Encode and Decode are defined only in this file, so these explicit instantiations are the only
// versions other files can link against. A new record type needs a line here.
#define ORBLAT_PROTO_RECORD(T)                \
    template std::string Encode<T>(const T&); \
    template Result<T> Decode<T>(std::string_view);
ORBLAT_PROTO_RECORD(EnrollRequest)
ORBLAT_PROTO_RECORD(EnrollResponse)
ORBLAT_PROTO_RECORD(SegmentInfo)
ORBLAT_PROTO_RECORD(PeerInfo)
ORBLAT_PROTO_RECORD(NodeConfig)
ORBLAT_PROTO_RECORD(AdapterReport)
ORBLAT_PROTO_RECORD(SysInfo)
ORBLAT_PROTO_RECORD(Control)
ORBLAT_PROTO_RECORD(UpdateInfo)
#undef ORBLAT_PROTO_RECORD

}  // namespace orblat::proto
