/*
 * The base for a letter's link comes from the configured public_url with one trailing "/" dropped;
 * only without it is the request's Host header checked by hostNamesServer. hostNamesServer first
 * splits the header with splitHost, then compares the name case-insensitively with each
 * certificate host, and otherwise compares it as an IP literal with the connection's local address
 * and port. A Host that passes gives the base through publicURL. letterLink then joins base, path,
 * token and language.
 */
#include "api/links.hpp"

#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "api/request_info.hpp"
#include "config/config.hpp"
#include "core/strings.hpp"

namespace orblat::api {

namespace {

namespace ip = boost::asio::ip;

// Only ASCII letters, digits, '-', '.' and '_' pass, so a Host such as "a@b" or "a/b" is rejected
// as malformed.
bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Splits "name", "name:port", "[v6]" or "[v6]:port"; false when malformed.
bool splitHost(std::string_view h, std::string& name, int& port) {
    port = -1;
    std::string_view rest;
    // A bracketed name keeps only hex digits, ':' and '.'; "[::1]:8080" gives name "::1" and rest
    // ":8080".
    if (!h.empty() && h.front() == '[') {
        const auto close = h.find(']');
        if (close == std::string_view::npos) return false;
        name = std::string(h.substr(1, close - 1));
        rest = h.substr(close + 1);
        for (char c : name) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        }
    } else {
        // Without brackets the first colon ends the name, so a bare "::1" yields an empty name and
        // fails below.
        const auto colon = h.find(':');
        name = std::string(h.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : h.substr(colon);
        for (char c : name) {
            if (!nameChar(c)) return false;
        }
    }
    if (name.empty()) return false;
    if (!rest.empty()) {
        // The rest must be ':' followed by one to five digits, so the sum stays below 100000
        // before the 65535 check; ":" alone and ":65536" both fail.
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
        port = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return false;
    }
    return true;
}

ip::address plain(ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace

const Error& ErrNoPublicURL() {
    static const Error e = Error::New(
        "mail: the server's public address is not known: set publicUrl in the configuration file");
    return e;
}

bool hostNamesServer(std::string_view host, const std::vector<std::string>& tls_hosts,
                     const http::tcp::endpoint& local, unsigned short default_port) {
    std::string name;
    int port = -1;
    if (!splitHost(host, name, port)) return false;
    const std::string lname = str::lower(name);
    for (const auto& h : tls_hosts) {
        auto t = str::lower(str::trim(h));
        // A certificate host written "[::1]" loses its brackets to match the bare name splitHost
        // gives.
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
        if (!t.empty() && t == lname) return true;
    }
    boost::system::error_code ec;
    const auto a = ip::make_address(name, ec);
    // A name that matched no certificate host and is not an IP literal fails here, and a local
    // port of 0 never matches.
    if (ec || local.port() == 0) return false;
    const int want = port < 0 ? default_port : port;
    return plain(a) == plain(local.address()) && want == local.port();
}

Result<std::string> linkBase(const http::Exchange& ex, const config::Config& cfg) {
    if (!cfg.public_url.empty()) {
        std::string base = cfg.public_url;
        if (!base.empty() && base.back() == '/') base.pop_back();
        return base;
    }
    const auto it = ex.req().find(http::bhttp::field::host);
    const std::string_view host = it == ex.req().end() ? std::string_view{} : std::string_view(it->value());
    const bool tls = isTLS(ex);
    if (!hostNamesServer(host, cfg.tls.hosts, ex.local(), tls ? 443 : 80)) return ErrNoPublicURL();
    std::string base = publicURL(ex, "");
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string letterLink(std::string_view base, std::string_view path, std::string_view token, std::string_view lang) {
    std::string out(base);
    out += path;
    out += "?token=";
    out += token;
    out += "&lang=";
    out += lang;
    return out;
}

}  // namespace orblat::api
