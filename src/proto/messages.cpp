#include "proto/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json.hpp"

namespace orblat::proto {

namespace {

void putText(bj::object& o, std::string_view key, const std::string& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    o[key] = v;
}

void putInt(bj::object& o, std::string_view key, int64_t v, bool omit_empty) {
    if (omit_empty && v == 0) return;
    o[key] = v;
}

// A 32-bit float written with the fewest digits that read back as the same
// float, so 0.1f shows as 0.1 and not as its widened double.
bj::value floatValue(float f) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
    *r.ptr = '\0';
    return bj::value(std::strtod(buf, nullptr));
}

Error fieldError(std::string_view key, const Error& e) {
    return e ? e.wrap("field " + std::string(key)) : Error{};
}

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
        if (d >= 0 && std::trunc(d) == d && d < 1.8e19) {
            out = static_cast<uint64_t>(d);
            return {};
        }
    }
    return fieldError(key, Error::New("json: cannot read this value as an unsigned integer"));
}

Error readFloat(const bj::object& o, std::string_view key, float& out) {
    double d = out;
    if (auto e = json::Read(o, key, d)) return e;
    out = static_cast<float>(d);
    return {};
}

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

bj::array peersJSON(const std::vector<PeerInfo>& peers) {
    bj::array a;
    a.reserve(peers.size());
    for (const auto& p : peers) a.emplace_back(ToJSON(p));
    return a;
}

// Runs the reads in order and answers the first error.
template <class... E>
Error firstError(E... errs) {
    Error out;
    ((out = out ? out : errs), ...);
    return out;
}

}  // namespace

bj::object ToJSON(const EnrollRequest& v) {
    bj::object o;
    o["protocol"] = v.protocol;
    o["invite"] = v.invite;
    o["name"] = v.name;
    o["platform"] = v.platform;
    o["version"] = v.version;
    o["hwid"] = v.hwid;
    putText(o, "hwidLegacy", v.hwid_legacy, true);
    putText(o, "segment", v.segment, true);
    putText(o, "previous", v.previous, true);
    return o;
}

bj::object ToJSON(const EnrollResponse& v) {
    bj::object o;
    o["nodeId"] = v.node_id;
    o["nodeToken"] = v.node_token;
    o["segmentId"] = v.segment_id;
    o["segment"] = v.segment;
    o["state"] = v.state;
    return o;
}

bj::object ToJSON(const SegmentInfo& v) {
    bj::object o;
    o["id"] = v.id;
    o["name"] = v.name;
    o["cidr"] = v.cidr;
    o["prefix"] = v.prefix;
    return o;
}

bj::object ToJSON(const PeerInfo& v) {
    bj::object o;
    o["nodeId"] = v.node_id;
    o["name"] = v.name;
    o["address"] = v.address;
    o["mac"] = v.mac;
    o["online"] = v.online;
    return o;
}

bj::object ToJSON(const NodeConfig& v) {
    bj::object o;
    o["protocol"] = v.protocol;
    o["state"] = v.state;
    putText(o, "reason", v.reason, true);
    putText(o, "nodeId", v.node_id, true);
    putText(o, "name", v.name, true);
    o["segment"] = ToJSON(v.segment);
    putText(o, "address", v.address, true);
    putText(o, "mac", v.mac, true);
    putInt(o, "mtu", v.mtu, true);
    if (!v.peers.empty()) o["peers"] = peersJSON(v.peers);
    putInt(o, "pollSeconds", v.poll_seconds, true);
    return o;
}

bj::object ToJSON(const AdapterReport& v) {
    bj::object o;
    o["mac"] = v.mac;
    putInt(o, "mtu", v.mtu, true);
    putText(o, "version", v.version, true);
    return o;
}

bj::object ToJSON(const SysInfo& v) {
    bj::object o;
    putText(o, "osName", v.os_name, true);
    if (v.mem_total != 0) o["memTotal"] = v.mem_total;
    if (v.mem_used != 0) o["memUsed"] = v.mem_used;
    if (v.cpu_pct != 0) o["cpuPct"] = floatValue(v.cpu_pct);
    putInt(o, "at", v.at, true);
    return o;
}

bj::object ToJSON(const Control& v) {
    bj::object o;
    o["t"] = v.t;
    putText(o, "reason", v.reason, true);
    if (!v.peers.empty()) o["peers"] = peersJSON(v.peers);
    o["segment"] = ToJSON(v.segment);
    putText(o, "mac", v.mac, true);
    putText(o, "address", v.address, true);
    putInt(o, "mtu", v.mtu, true);
    putText(o, "session", v.session, true);
    putInt(o, "port", v.port, true);
    if (v.sys) o["sys"] = ToJSON(*v.sys);
    return o;
}

bj::object ToJSON(const UpdateInfo& v) {
    bj::object o;
    o["version"] = v.version;
    o["url"] = v.url;
    o["size"] = v.size;
    o["available"] = v.available;
    return o;
}

Error FromJSON(const bj::value& in, EnrollRequest& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "protocol", out.protocol), json::Read(obj, "invite", out.invite),
                      json::Read(obj, "name", out.name), json::Read(obj, "platform", out.platform),
                      json::Read(obj, "version", out.version), json::Read(obj, "hwid", out.hwid),
                      json::Read(obj, "hwidLegacy", out.hwid_legacy), json::Read(obj, "segment", out.segment),
                      json::Read(obj, "previous", out.previous));
}

Error FromJSON(const bj::value& in, EnrollResponse& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "nodeId", out.node_id), json::Read(obj, "nodeToken", out.node_token),
                      json::Read(obj, "segmentId", out.segment_id), json::Read(obj, "segment", out.segment),
                      json::Read(obj, "state", out.state));
}

Error FromJSON(const bj::value& in, SegmentInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "id", out.id), json::Read(obj, "name", out.name),
                      json::Read(obj, "cidr", out.cidr), json::Read(obj, "prefix", out.prefix));
}

Error FromJSON(const bj::value& in, PeerInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "nodeId", out.node_id), json::Read(obj, "name", out.name),
                      json::Read(obj, "address", out.address), json::Read(obj, "mac", out.mac),
                      json::Read(obj, "online", out.online));
}

Error FromJSON(const bj::value& in, NodeConfig& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "protocol", out.protocol), json::Read(obj, "state", out.state),
                      json::Read(obj, "reason", out.reason), json::Read(obj, "nodeId", out.node_id),
                      json::Read(obj, "name", out.name), readNested(obj, "segment", out.segment),
                      json::Read(obj, "address", out.address), json::Read(obj, "mac", out.mac),
                      json::Read(obj, "mtu", out.mtu), readPeers(obj, "peers", out.peers),
                      json::Read(obj, "pollSeconds", out.poll_seconds));
}

Error FromJSON(const bj::value& in, AdapterReport& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "mac", out.mac), json::Read(obj, "mtu", out.mtu),
                      json::Read(obj, "version", out.version));
}

Error FromJSON(const bj::value& in, SysInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "osName", out.os_name), readU64(obj, "memTotal", out.mem_total),
                      readU64(obj, "memUsed", out.mem_used), readFloat(obj, "cpuPct", out.cpu_pct),
                      json::Read(obj, "at", out.at));
}

Error FromJSON(const bj::value& in, Control& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    Error err = firstError(json::Read(obj, "t", out.t), json::Read(obj, "reason", out.reason),
                           readPeers(obj, "peers", out.peers), readNested(obj, "segment", out.segment),
                           json::Read(obj, "mac", out.mac), json::Read(obj, "address", out.address),
                           json::Read(obj, "mtu", out.mtu), json::Read(obj, "session", out.session),
                           json::Read(obj, "port", out.port));
    if (err) return err;
    const auto* sys = json::Find(obj, "sys");
    if (sys && !sys->is_null()) {
        SysInfo s = out.sys.value_or(SysInfo{});
        if (auto e = FromJSON(*sys, s)) return fieldError("sys", e);
        out.sys = std::move(s);
    }
    return {};
}

Error FromJSON(const bj::value& in, UpdateInfo& out) {
    auto o = objectOf(in);
    if (!o) return o.error();
    const auto& obj = **o;
    return firstError(json::Read(obj, "version", out.version), json::Read(obj, "url", out.url),
                      json::Read(obj, "size", out.size), json::Read(obj, "available", out.available));
}

template <class T>
std::string Encode(const T& v) {
    return json::Encode(ToJSON(v));
}

template <class T>
Result<T> Decode(std::string_view text) {
    auto v = json::Parse(text);
    if (!v) return v.error();
    T out;
    if (auto e = FromJSON(*v, out)) return e;
    return out;
}

#define ORBLAT_PROTO_RECORD(T)                    \
    template std::string Encode<T>(const T&);     \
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
