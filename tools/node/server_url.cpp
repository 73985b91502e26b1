/*
 * Parses and prints the server address. ParseServerURL validates a URI with Boost.URL and reduces
 * it to scheme, host, decimal port and path prefix, filling in the scheme's default port when none
 * is given. HostHeader and String rebuild text from those fields.
 */
#include "server_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/strings.hpp"

namespace orblat::node {

namespace {

// A host holding a colon is an IPv6 address, which must be bracketed next to a port.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string ServerURL::HostHeader() const {
    // Example: https on port 443 gives "host"; http to ::1 on 8080 gives "[::1]:8080".
    const bool default_port = (tls && port == "443") || (!tls && port == "80");
    return default_port ? bracketed(host) : bracketed(host) + ":" + port;
}

std::string ServerURL::String() const {
    return std::string(tls ? "https://" : "http://") + HostHeader() + base;
}

Result<ServerURL> ParseServerURL(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return Error::New("the server address " + quote(text) + " " + std::string(why));
    };
    auto parsed = boost::urls::parse_uri(str::trim(text));
    if (!parsed) return bad("is not a URL");
    const boost::urls::url_view& u = *parsed;
    ServerURL out;
    const std::string scheme = str::lower(u.scheme());
    if (scheme == "https") {
        out.tls = true;
    } else if (scheme != "http") {
        return bad("must start with http:// or https://");
    }
    if (!u.has_authority() || u.host().empty()) return bad("has no host");
    if (u.has_userinfo()) return bad("must not carry a user name or password");
    if (u.has_query() || u.has_fragment()) return bad("must not carry a query or fragment");
    switch (u.host_type()) {
        case boost::urls::host_type::ipv6:
            out.host = u.host_ipv6_address().to_string();
            break;
        case boost::urls::host_type::ipv4:
            out.host = u.host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::name:
            out.host = u.host_name();
            break;
        default:
            return bad("has a host this client cannot reach");
    }
    if (u.has_port()) {
        if (u.port_number() == 0) return bad("has a bad port");
        out.port = std::to_string(u.port_number());
    } else {
        out.port = out.tls ? "443" : "80";
    }
    std::string path = u.path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
    out.base = path;
    return out;
}

}  // namespace orblat::node
