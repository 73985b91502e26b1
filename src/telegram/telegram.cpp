/*
 * Sends one text to each chat of a bot through an HTTP form POST, using one libcurl handle per
 * Send. Send checks the config and proxy text, gathers the secrets to hide from error texts, then
 * builds a Client whose setup must run before any sendOne. Each sendOne reuses the handle with its
 * own body, timeout and Answer, which the body and header callbacks fill. Every chat is tried in
 * order; only the first error is returned. Secrets and Options are held by reference, so Client
 * must not outlive the Send that made them.
 */
#include "telegram/telegram.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <memory>
#include <mutex>

#include "core/strings.hpp"

namespace orblat::telegram {

namespace {

// The tab, newline, carriage return, blank, comma and semicolon split a chat list; runs of them
// count as one split.
constexpr std::string_view kSeparators = "\t\n\r ,;";

void globalInit() {
    static std::once_flag once;
    // curl_global_init must run once before any handle is made, and sends may start on several
    // threads at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Used only when the status line carries no reason text, as with HTTP/2, so the error still names
// the status.
std::string_view reasonPhrase(long code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Go's url.QueryEscape: unreserved characters stay, a blank becomes "+".
void appendEscaped(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high nibble, then the low one: byte 0x2F becomes "%2F".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

// The secrets of a send, kept out of every error text: curl and a server
// may quote the address that holds the token.
struct Secrets {
    std::vector<std::string> values;

    void add(const std::string& s) {
        // A very short secret cannot be told apart from ordinary words.
        if (s.size() >= 4) values.push_back(s);
    }
    std::string scrub(std::string text) const {
        for (const auto& s : values) {
            // Each pass searches from the start again; this ends because each replacement is
            // shorter than the secret it replaces.
            for (size_t p; (p = text.find(s)) != std::string::npos;) text.replace(p, s.size(), "***");
        }
        return text;
    }
};

// The proxy settings libcurl needs, taken apart from the proxy URL.
struct Proxy {
    std::string address;  // scheme://host:port in libcurl's terms
    std::string user;
    std::string password;
    std::string unsupported;  // the scheme, when it is none of ours
};

Proxy proxyFor(const std::string& url_text) {
    Proxy p;
    auto u = boost::urls::parse_uri(url_text);
    // On a parse failure every field stays empty: no address and no unsupported scheme.
    if (!u) return p;  // ProxyURL has checked it already
    const std::string scheme = str::lower(u->scheme());
    std::string curl_scheme;
    std::string default_port;
    if (scheme == "http") {
        curl_scheme = "http", default_port = "80";
    } else if (scheme == "https") {
        curl_scheme = "https", default_port = "443";
    } else if (scheme == "socks5" || scheme == "socks5h") {
        // The proxy resolves the API's name, as a SOCKS5 client should.
        curl_scheme = "socks5h", default_port = "1080";
    } else {
        p.unsupported = scheme;
        return p;
    }
    p.address = curl_scheme + "://" + std::string(u->encoded_host());
    p.address += ":" + (u->has_port() && !u->port().empty() ? std::string(u->port()) : default_port);
    if (u->has_userinfo()) {
        p.user = u->user();
        p.password = u->password();
    }
    return p;
}

struct Answer {
    std::string body;
    bool cut = false;  // more came than we read
    std::string reason;
};

// Stops at kMaxAnswer bytes. For example, with 2000 bytes held and 100 arriving, room is 48: those
// 48 are kept, cut is set, and returning 0 (not 100) makes libcurl end the transfer with
// CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    const size_t len = size * n;
    const size_t room = kMaxAnswer - a->body.size();
    if (len > room) {
        a->body.append(data, room);
        a->cut = true;
        return 0;  // enough read: libcurl closes the body
    }
    a->body.append(data, len);
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    const std::string_view line(data, size * n);
    // The last status line wins (interim 1xx answers come first).
    if (line.substr(0, 5) == "HTTP/") {
        a->reason.clear();
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        // "HTTP/1.1 429 Too Many Requests" has spaces after the version and the code, so the
        // trimmed rest after the second one is the reason; a line with fewer than two spaces
        // leaves it empty.
        if (sp2 != std::string_view::npos) a->reason = std::string(str::trim(line.substr(sp2 + 1)));
    }
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class Client {
public:
    Client(const Options& options, const Secrets& secrets) : options_(options), secrets_(secrets) {
        globalInit();
        curl_.reset(curl_easy_init());
        headers_.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        // An "Expect:" header with no value keeps libcurl from sending its Expect header and
        // waiting for a 100 answer before the body.
        headers_.reset(curl_slist_append(headers_.release(), "Expect:"));
    }

    Error setup(const std::optional<std::string>& proxy_url) {
        if (!curl_ || !headers_) return Error::New("telegram: cannot make an HTTP client");
        CURL* c = curl_.get();
        // Keeps libcurl from using signals for its timeouts, because several sends may run on
        // separate threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // errbuf_ is a member, so it lives as long as the handle that writes into it.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        // Keeps the proxy's own CONNECT answer away from onHeader, so the reason comes only from
        // the API's status line.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
        if (!options_.proxy_ca_file.empty()) curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, options_.proxy_ca_file.c_str());
        if (!proxy_url) {
            // An empty proxy also keeps libcurl from the environment's *_proxy.
            curl_easy_setopt(c, CURLOPT_PROXY, "");
            return {};
        }
        const Proxy p = proxyFor(*proxy_url);
        if (!p.unsupported.empty()) {
            // An unsupported scheme does not fail setup; every later sendOne returns this error,
            // wrapped with its chat.
            unsupported_ = Error::New("unsupported proxy scheme " + quote(p.unsupported));
            return {};
        }
        // The address and credentials are held in members so their strings last as long as the
        // handle.
        proxy_ = p.address;
        curl_easy_setopt(c, CURLOPT_PROXY, proxy_.c_str());
        if (!p.user.empty() || !p.password.empty()) {
            proxy_user_ = p.user;
            proxy_password_ = p.password;
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
        }
        // HTTP and HTTPS proxies carry the API's TLS inside a CONNECT tunnel.
        if (p.address.rfind("http", 0) == 0) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
        return {};
    }

    Error sendOne(const std::string& url, const std::string& chat, std::string_view text, bool silent,
                  std::chrono::milliseconds timeout) {
        const std::string prefix = "telegram: chat " + chat;
        if (unsupported_) return unsupported_.wrap(prefix);
        // A zero CURLOPT_TIMEOUT_MS would mean no limit at all, so a spent deadline fails here
        // instead.
        if (timeout.count() <= 0) return Error::New(prefix + ": the time for this send ran out");
        CURL* c = curl_.get();
        const std::string body = formBody(chat, text, silent);
        Answer answer;
        // Cleared so that a message left by an earlier chat's transfer is not reported for this
        // one.
        errbuf_[0] = '\0';
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
        const CURLcode rc = curl_easy_perform(c);
        // A write error caused by our own cut in onBody still counts as a finished answer; its
        // status and partial body are judged below.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.cut)) {
            std::string cause = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
            return Error::New(prefix + ": " + secrets_.scrub(cause));
        }
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        // Only 200 counts as delivered; any other code, including other 2xx codes, becomes an
        // error with the scrubbed body.
        if (code == 200) return {};
        std::string status = std::to_string(code);
        const std::string_view reason = answer.reason.empty() ? reasonPhrase(code) : answer.reason;
        if (!reason.empty()) status += " " + std::string(reason);
        return Error::New(prefix + ": " + secrets_.scrub(status + ": " + std::string(str::trim(answer.body))));
    }

private:
    const Options& options_;
    const Secrets& secrets_;
    std::unique_ptr<CURL, CurlDeleter> curl_;
    std::unique_ptr<curl_slist, ListDeleter> headers_;
    char errbuf_[CURL_ERROR_SIZE] = {};
    std::string proxy_, proxy_user_, proxy_password_;
    Error unsupported_;
};

}  // namespace

// The token must not be blank after trimming, and the list must hold at least one chat id.
bool Config::Configured() const { return !str::trim(Token).empty() && !Chats(ChatList).empty(); }

// Splits on runs of kSeparators and keeps each trimmed non-empty piece, so "12, 34;;56" gives
// "12", "34" and "56".
std::vector<std::string> Chats(std::string_view text) {
    std::vector<std::string> out;
    if (str::trim(text).empty()) return out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = text.find_first_not_of(kSeparators, i);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(kSeparators, start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = str::trim(text.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        i = end;
    }
    return out;
}

Result<std::optional<std::string>> ProxyURL(std::string_view text) {
    std::string s(str::trim(text));
    if (s.empty()) return std::optional<std::string>();
    if (s.find("://") == std::string::npos) s = "http://" + s;
    auto u = boost::urls::parse_uri(s);
    if (!u) return Error::New(u.error().message()).wrap("telegram: the proxy address is not a URL");
    if (u->encoded_host().empty()) return Error::New("telegram: the proxy address has no host");
    return std::optional<std::string>(s);
}

std::string formBody(std::string_view chat, std::string_view text, bool silent) {
    std::string out;
    // Three bytes for each text byte covers a text that is fully percent-escaped, and 128 covers
    // the fixed fields.
    out.reserve(text.size() * 3 + 128);
    out += "chat_id=";
    appendEscaped(out, chat);
    if (silent) out += "&disable_notification=true";
    out += "&disable_web_page_preview=true&parse_mode=HTML&text=";
    appendEscaped(out, text);
    return out;
}

Error Send(std::chrono::steady_clock::time_point deadline, const Config& config, std::string_view text,
           const Options& options) {
    if (!config.Configured()) return Error::New("telegram: no bot token or no chat to send to");
    auto proxy = ProxyURL(config.Proxy);
    if (!proxy) return proxy.error();

    Secrets secrets;
    secrets.add(config.Token);
    if (*proxy) {
        // The password is added both decoded and as written in the URL, since an error text may
        // quote either form.
        if (auto u = boost::urls::parse_uri(**proxy); u && u->has_password()) {
            secrets.add(u->password());
            secrets.add(std::string(u->encoded_password()));
        }
    }
    Client client(options, secrets);
    if (Error e = client.setup(*proxy)) return e;

    const std::string url = options.base_url + "/bot" + config.Token + "/sendMessage";
    Error first;
    for (const auto& chat : Chats(config.ChatList)) {
        // Once the deadline has passed this is zero or negative, and sendOne fails that chat
        // without contacting the server.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        Error e = client.sendOne(url, chat, text, config.Silent, std::min(left, options.request_timeout));
        // Later chats are still tried after an error; only the first error is kept.
        if (e && !first) first = e;
    }
    return first;
}

}  // namespace orblat::telegram
