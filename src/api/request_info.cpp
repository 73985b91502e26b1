/*
 * Works out who sent a request: the bearer token, the client address, whether the request came
 * over TLS, the public base URL and the reader's language. Proxy headers (X-Forwarded-For,
 * X-Real-IP, X-Forwarded-Proto) count only when the TCP peer is loopback, after an IPv4-mapped
 * IPv6 peer is reduced to its IPv4 form. The language is picked from a fixed list of nine codes,
 * trying the query first, then Accept-Language, then "en".
 */
#include "api/request_info.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "core/strings.hpp"

namespace orblat::api {

namespace asio = boost::asio;

namespace {
// normalizeLang accepts exactly these lowercase codes and no region forms.
constexpr std::string_view kLanguages[] = {"ru", "en", "de", "fr", "es", "it", "pt", "ja", "zh"};

// Gives the value of the first header line with this name, or empty when the header is absent.
std::string header(const http::Request& req, std::string_view name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
}
}  // namespace

std::string bearerToken(const http::Request& req) {
    const auto h = header(req, "Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // Example: "Bearer  abc " passes the prefix check and trims to "abc"; "bearer abc" or "Bearer"
    // alone gives empty.
    if (h.size() < prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return {};
    return std::string(str::trim(std::string_view(h).substr(prefix.size())));
}

bool isLoopback(const http::tcp::endpoint& peer) {
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.is_loopback();
}

std::string clientIP(const http::Request& req, const http::tcp::endpoint& peer) {
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_loopback()) {
        if (req.find("X-Forwarded-For") != req.end()) {
            // A proxy may append its own header line instead of extending the
            // client's: the lines form one list, and its last element is the
            // address our proxy saw.
            std::string xff;
            const auto [from, to] = req.equal_range("X-Forwarded-For");
            for (auto it = from; it != to; ++it) {
                if (!xff.empty()) xff += ',';
                xff += it->value();
            }
            const auto comma = xff.rfind(',');
            const auto last = comma == std::string::npos ? std::string_view(xff) : std::string_view(xff).substr(comma + 1);
            return std::string(str::trim(last));
        }
        // X-Real-IP is read only when there is no X-Forwarded-For at all.
        if (req.find("X-Real-IP") != req.end()) return std::string(str::trim(header(req, "X-Real-IP")));
    }
    return a.to_string();
}

std::string clientIP(const Exchange& ex) { return clientIP(ex.req(), ex.peer()); }

bool isTLS(const Exchange& ex) {
    if (ex.tls()) return true;
    return isLoopback(ex.peer()) && str::iequals(header(ex.req(), "X-Forwarded-Proto"), "https");
}

std::string publicURL(const Exchange& ex, std::string_view configured) {
    if (!configured.empty()) return std::string(configured);
    // Without a Host header this gives just the scheme and "://".
    return std::string(isTLS(ex) ? "https" : "http") + "://" + header(ex.req(), "Host");
}

std::string normalizeLang(std::string_view s) {
    const auto l = str::lower(str::trim(s));
    for (auto k : kLanguages) {
        if (l == k) return l;
    }
    return {};
}

std::string langOf(const Exchange& ex) {
    if (ex.has_query("lang")) {
        auto l = normalizeLang(ex.query_value("lang"));
        if (!l.empty()) return l;
    }
    const auto al = header(ex.req(), "Accept-Language");
    // Example: "de-CH;q=0.9, fr" first cuts ";q=0.9", then "-CH", and returns "de"; q weights are
    // ignored, and the order of the list decides.
    for (auto part : str::split(al, ',')) {
        part = str::trim(part);
        if (auto semi = part.find(';'); semi != std::string_view::npos) part = part.substr(0, semi);
        if (auto cut = part.find_first_of("-_"); cut != std::string_view::npos) part = part.substr(0, cut);
        auto l = normalizeLang(part);
        if (!l.empty()) return l;
    }
    return "en";
}

}  // namespace orblat::api
