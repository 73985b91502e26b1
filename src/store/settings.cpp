// The server settings: one JSON document under the key "server". Readers
// always get a complete record; keys that an older document lacks read as
// their defaults, and a document that cannot be read gives the defaults with
// the error, so no caller is ever left without settings.

#include "core/json.hpp"
#include "core/strings.hpp"
#include "store/store.hpp"

namespace orblat::store {

namespace {

namespace bj = boost::json;

// The unreserved characters of RFC 3986: ASCII letters, digits and - . _ ~.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Appends %XY with uppercase hex digits. For example, '@' (0x40) gives 0x40 >> 4 = 4 and 0x40 & 15
// = 0, so "%40".
void percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// User name or password inside a URL: the sub-delimiters that user
// information allows stay; ':' '@' '/' '?' and everything else is escaped.
std::string escapeUserInfo(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // For example, the user "a:b" becomes "a%3Ab", so the colon cannot be taken as the start
        // of the password.
        if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=') {
            out += ch;
        } else {
            percent(out, c);
        }
    }
    return out;
}

// A host (with its port): names, addresses and brackets stay as written;
// characters that would end the authority are escaped.
std::string escapeHost(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes of 0x80 and above are kept, so UTF-8 host names pass as written. '@', '/', '?',
        // '#', '%' and blanks are escaped, while ':' and the brackets stay for the port and IPv6
        // forms.
        if (unreserved(c) || c >= 0x80 || std::string_view("!$&'()*+,;=:[]<>\"").find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            percent(out, c);
        }
    }
    return out;
}

// Wraps every parse or decode failure in Store::Settings, so callers see one message for a broken
// document.
const char* const kNotReadable = "store: the stored settings are not readable";

}  // namespace

// ---- Records ----

bj::object SMTPSettings::ToJSON() const {
    // The key names are the stored form and must match the names Decode reads, or saved values
    // would be lost on the next read.
    bj::object o;
    o["host"] = Host;
    o["port"] = Port;
    o["username"] = Username;
    o["password"] = Password;
    o["from"] = From;
    o["fromName"] = FromName;
    o["tls"] = TLS;
    return o;
}

// Stops at the first key whose read fails. Fields read before it keep their new values.
Error SMTPSettings::Decode(const bj::object& o) {
    if (auto e = json::Read(o, "host", Host)) return e;
    if (auto e = json::Read(o, "port", Port)) return e;
    if (auto e = json::Read(o, "username", Username)) return e;
    if (auto e = json::Read(o, "password", Password)) return e;
    if (auto e = json::Read(o, "from", From)) return e;
    if (auto e = json::Read(o, "fromName", FromName)) return e;
    return json::Read(o, "tls", TLS);
}

// Only Port, FromName and TLS have non-empty defaults, so only they need resetting here.
SMTPSettings SMTPSettings::Zero() {
    SMTPSettings s;
    s.Port = 0;
    s.FromName.clear();
    s.TLS.clear();
    return s;
}

bj::object ProxySettings::ToJSON() const {
    bj::object o;
    o["enabled"] = Enabled;
    o["scheme"] = Scheme;
    o["host"] = Host;
    o["port"] = Port;
    o["user"] = User;
    o["pass"] = Pass;
    return o;
}

Error ProxySettings::Decode(const bj::object& o) {
    if (auto e = json::Read(o, "enabled", Enabled)) return e;
    if (auto e = json::Read(o, "scheme", Scheme)) return e;
    if (auto e = json::Read(o, "host", Host)) return e;
    if (auto e = json::Read(o, "port", Port)) return e;
    if (auto e = json::Read(o, "user", User)) return e;
    return json::Read(o, "pass", Pass);
}

std::string ProxySettings::URL() const {
    const auto host = str::trim(Host);
    if (!Enabled || host.empty()) return "";
    std::string scheme = str::lower(str::trim(Scheme));
    if (scheme.empty()) scheme = "http";
    std::string authority(host);
    if (const auto port = str::trim(Port); !port.empty()) {
        // An IPv6 address needs brackets before a port can follow it.
        authority = host.find(':') == std::string_view::npos ? authority + ":" + std::string(port)
                                                              : "[" + authority + "]:" + std::string(port);
    }
    std::string out = scheme + "://";
    if (const auto user = str::trim(User); !user.empty()) {
        out += escapeUserInfo(user);
        // The password is used exactly as typed: blanks may be part of it.
        if (!Pass.empty()) out += ":" + escapeUserInfo(Pass);
        out += "@";
    }
    return out + escapeHost(authority);
}

bj::object Settings::ToJSON() const {
    bj::object o;
    o["smtp"] = SMTP.ToJSON();
    o["allowRegistration"] = AllowRegistration;
    o["geoLookup"] = GeoLookup;
    o["adminIpsEnabled"] = AdminIPsEnabled;
    // An empty list is stored as null rather than as an empty array.
    if (AdminIPs.empty()) {
        o["adminIps"] = nullptr;
    } else {
        bj::array a;
        for (const auto& ip : AdminIPs) a.emplace_back(ip);
        o["adminIps"] = std::move(a);
    }
    o["maxAttempts"] = MaxAttempts;
    o["attemptWindowMinutes"] = AttemptWindow;
    o["lockoutMinutes"] = LockoutMinutes;
    o["unconfirmedGraceHours"] = UnconfirmedGraceHours;
    o["telegramProxy"] = TelegramProxy.ToJSON();
    return o;
}

// The smtp and telegramProxy objects are decoded only when present, so without them the
// sub-records keep their current values. Their errors are wrapped with the field name.
Error Settings::Decode(const bj::object& o) {
    const bj::object* smtp = nullptr;
    if (auto e = json::ReadObject(o, "smtp", smtp)) return e;
    if (smtp) {
        if (auto e = SMTP.Decode(*smtp)) return e.wrap("field smtp");
    }
    if (auto e = json::Read(o, "allowRegistration", AllowRegistration)) return e;
    if (auto e = json::Read(o, "geoLookup", GeoLookup)) return e;
    if (auto e = json::Read(o, "adminIpsEnabled", AdminIPsEnabled)) return e;
    if (auto e = json::Read(o, "adminIps", AdminIPs)) return e;
    if (auto e = json::Read(o, "maxAttempts", MaxAttempts)) return e;
    if (auto e = json::Read(o, "attemptWindowMinutes", AttemptWindow)) return e;
    if (auto e = json::Read(o, "lockoutMinutes", LockoutMinutes)) return e;
    if (auto e = json::Read(o, "unconfirmedGraceHours", UnconfirmedGraceHours)) return e;
    const bj::object* proxy = nullptr;
    if (auto e = json::ReadObject(o, "telegramProxy", proxy)) return e;
    if (proxy) {
        if (auto e = TelegramProxy.Decode(*proxy)) return e.wrap("field telegramProxy");
    }
    return {};
}

Settings Settings::Zero() {
    Settings s;
    s.SMTP = SMTPSettings::Zero();
    s.TelegramProxy = ProxySettings::Zero();
    s.AllowRegistration = false;
    s.GeoLookup = false;
    s.AdminIPsEnabled = false;
    s.MaxAttempts = 0;
    s.AttemptWindow = 0;
    s.LockoutMinutes = 0;
    s.UnconfirmedGraceHours = 0;
    return s;
}

// Starts from Zero, not from the defaults, so every key that o lacks stays false, 0 or empty.
Result<Settings> Settings::FromZero(const bj::object& o) {
    auto s = Zero();
    if (auto e = s.Decode(o)) return e;
    return s;
}

// ---- Operations ----

std::pair<store::Settings, Error> Store::Settings() {
    // Every failure path returns this default record along with its error.
    const store::Settings defaults;
    std::string text;
    Error err;
    {
        // The block ends the hold on the connection before the text is parsed and decoded.
        auto c = db_->lock();
        err = c.one("SELECT value FROM settings WHERE key = 'server'", {}, [&](const Row& r) {
            text = r.text(0);
            return Error{};
        });
    }
    // A missing row is a new server and not a failure, so the defaults come back with no error.
    if (err.is(ErrNotFound())) return {defaults, {}};  // a new server: nothing saved yet
    if (err) return {defaults, err};

    auto v = json::Parse(text);
    if (!v) return {defaults, v.error().wrap(kNotReadable)};
    // A stored JSON null also reads as the defaults, without error.
    if (v->is_null()) return {defaults, {}};
    if (!v->is_object()) return {defaults, Error::New("json: the settings are not an object").wrap(kNotReadable)};
    const auto& doc = v->get_object();
    store::Settings s;
    // Decoding goes over a default record, so keys that older documents lack keep their defaults.
    // On failure, the partly decoded record is dropped.
    if (auto e = s.Decode(doc)) return {defaults, e.wrap(kNotReadable)};

    // Documents from before the proxy had a switch: a proxy with a host was
    // in use, so it stays in use.
    if (!s.TelegramProxy.Enabled) {
        const bj::value* proxy = json::Find(doc, "telegramProxy");
        if (proxy && proxy->is_object()) {
            const bj::value* enabled = json::Find(proxy->get_object(), "enabled");
            if ((!enabled || enabled->is_null()) && !str::trim(s.TelegramProxy.Host).empty()) {
                s.TelegramProxy.Enabled = true;
            }
        }
    }
    return {std::move(s), {}};
}

Error Store::SaveSettings(const store::Settings& s) {
    // Encoded before the connection is taken, which keeps the hold short.
    const std::string text = json::Encode(s.ToJSON());
    auto c = db_->lock();
    // The whole document replaces the one 'server' row, or creates it on the first save.
    return c.exec(
        "INSERT INTO settings (key, value) VALUES ('server', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {text});
}

}  // namespace orblat::store
