/*
 * Sends one letter over a single SMTP dialogue. Send checks the settings and addresses, dials
 * through Connection, starts TLS at once or after STARTTLS, and then steps through the greeting,
 * EHLO or HELO, authentication, MAIL FROM, RCPT TO, DATA and QUIT, each step expecting a reply
 * code from Dialogue. Dialogue reads multi-line replies and remembers the EHLO extensions that
 * later steps consult, which is why EHLO runs again after STARTTLS. Failures are wrapped with a
 * mail-level heading, and authentication failures have the credentials removed from their text.
 */
#include "mail/mail.hpp"

#include <cctype>
#include <map>
#include <memory>
#include <vector>

#include "auth/password.hpp"
#include "core/result.hpp"
#include "core/strings.hpp"
#include "core/utf8.hpp"
#include "mail/connection.hpp"
#include "mail/letter.hpp"

namespace orblat::mail {

namespace {

// Replies beyond these sizes are not a mail server talking.
constexpr size_t kMaxReplyLine = 4096;
// Counted per reply in readReply.
constexpr int kMaxReplyLines = 100;

struct Reply {
    int code = 0;
    std::string text;  // the lines' texts joined by LF
};

// substr clamps to the string, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A header or command line must not be split by whatever an address holds.
bool hasControl(std::string_view s) {
    // Works on decoded code points, so C0 controls, DEL and the C1 range U+0080 to U+009F are all
    // caught.
    size_t i = 0;
    while (i < s.size()) {
        const auto [cp, len] = utf8::decode(s.substr(i));
        if ((cp >= 0 && cp < 0x20) || (cp >= 0x7f && cp <= 0x9f)) return true;
        i += len;
    }
    return false;
}

// Only these literal spellings count as local; any other loopback name or address is treated as
// remote.
bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// A colon marks an IPv6 address, which is bracketed to keep the port apart: "::1" and 25 give
// "[::1]:25".
std::string joinHostPort(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// The SMTP side of one connection: commands out, numbered replies in.
class Dialogue {
public:
    explicit Dialogue(Connection& conn) : conn_(conn) {}

    // Lines "250-" continue a reply and "250 " or a bare "250" end it, and every line must carry
    // the first line's code. "250-hi", "250-SIZE 10", "250 8BITMIME" give code 250 and text
    // "hi\nSIZE 10\n8BITMIME".
    Result<Reply> readReply() {
        Reply reply;
        for (int n = 0;; ++n) {
            if (n == kMaxReplyLines) return Error::New("the mail server's answer is too long");
            auto line = conn_.ReadLine(kMaxReplyLine);
            if (!line) return line.error();
            const std::string& l = *line;
            if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
                !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])) ||
                (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
                return Error::New("the mail server's answer makes no sense: " + quote(l));
            }
            // Safe because the first three characters were checked to be digits.
            const int code = std::stoi(l.substr(0, 3));
            if (n > 0 && code != reply.code) {
                return Error::New("the mail server's answer makes no sense: " + quote(l));
            }
            reply.code = code;
            if (n > 0) reply.text += '\n';
            // The text starts after the code and its separator; a line of exactly four characters
            // adds nothing.
            if (l.size() > 4) reply.text += l.substr(4);
            if (l.size() <= 3 || l[3] == ' ') return reply;
        }
    }

    // `want` of three digits must match exactly; of two digits, the code's
    // first two (25 accepts 250 and 251).
    Result<Reply> expect(int want) {
        auto reply = readReply();
        if (!reply) return reply.error();
        // want 354 needs exactly 354, while want 25 takes 250 to 259.
        const bool ok = want >= 100 ? reply->code == want : reply->code / 10 == want;
        if (!ok) return replyError(*reply);
        return reply;
    }

    Result<Reply> command(const std::string& line, int want) {
        if (Error e = conn_.Write(line + "\r\n")) return e;
        return expect(want);
    }

    // Gives the server's code and text, for example "550" followed by its reason.
    static Error replyError(const Reply& r) {
        std::string t = std::to_string(r.code);
        if (!r.text.empty()) t += " " + r.text;
        return Error::New(std::move(t));
    }

    // EHLO, or HELO when the server does not speak EHLO.
    Error hello() {
        if (ehlo()) {
            auto helo = command("HELO localhost", 250);
            if (!helo) return helo.error();
        }
        return {};
    }

    // Every line after the greeting is a keyword with optional parameters. Keywords are
    // upper-cased so has() matches regardless of the server's case: "size 1000" is stored as SIZE
    // with "1000". The map is cleared first, so after STARTTLS only what the server offers under
    // TLS counts.
    Error ehlo() {
        auto r = command("EHLO localhost", 250);
        if (!r) return r.error();
        ext_.clear();
        const auto lines = str::split(r->text, '\n');
        for (size_t i = 1; i < lines.size(); ++i) {  // the first line greets
            const std::string_view line = lines[i];
            const size_t sp = line.find(' ');
            ext_[str::upper(line.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
        }
        return {};
    }

    bool has(const std::string& ext) const { return ext_.count(ext) != 0; }

private:
    Connection& conn_;
    std::map<std::string, std::string> ext_;
};

// The server's words may echo what it was sent; the credentials must not
// travel on in an error text.
Error scrub(const Error& e, const std::string& secret, const std::string& blob) {
    // An empty error passes through. The Base64 blob is masked before the password, and values
    // under 4 bytes are left in place.
    if (!e) return e;
    std::string t = e.text();
    bool changed = false;
    for (const std::string* s : {&blob, &secret}) {
        if (s->size() < 4) continue;
        for (size_t p; (p = t.find(*s)) != std::string::npos;) {
            t.replace(p, s->size(), "***");
            changed = true;
        }
    }
    return changed ? Error::New(t) : e;
}

Error authenticate(Dialogue& d, Connection& conn, const std::string& host, const Settings& s) {
    // The password goes out unencrypted only to the literal local host names.
    if (!conn.secure() && !isLocalHost(host)) return Error::New("unencrypted connection");
    std::string plain;
    // The PLAIN message is an empty authorization identity, NUL, the user name, NUL and the
    // password, sent in Base64.
    plain.push_back('\0');
    plain += s.Username;
    plain.push_back('\0');
    plain += s.Password;
    const std::string blob = auth::Base64Std(plain, true);
    if (Error e = conn.Write("AUTH PLAIN " + blob + "\r\n")) return e;
    auto r = d.readReply();
    if (!r) return scrub(r.error(), s.Password, blob);
    if (r->code == 235) return {};
    // 334 asks for more data; "*" cancels the exchange, and its reply is not checked.
    if (r->code == 334) {
        // PLAIN has nothing more to say; cancel the exchange.
        (void)d.command("*", 5);
        return Error::New("unexpected server challenge");
    }
    return scrub(Dialogue::replyError(*r), s.Password, blob);
}

}  // namespace

// Blank host or sender text counts as unset, as does port 0.
bool Settings::Configured() const { return !str::trim(Host).empty() && Port != 0 && !str::trim(From).empty(); }

HostMode parseHost(std::string_view host_text, std::string_view tls) {
    std::string_view host = str::trim(host_text);
    std::string mode(tls);
    for (const auto& [prefix, implied] : {std::pair<std::string_view, std::string_view>{"ssl://", "ssl"},
                                          {"smtps://", "ssl"},
                                          {"tls://", "starttls"},
                                          {"smtp://", "starttls"}}) {
        if (startsWith(host, prefix)) {
            host.remove_prefix(prefix.size());
            if (mode.empty()) mode = implied;
            break;
        }
    }
    if (!host.empty() && host.back() == '/') host.remove_suffix(1);
    if (mode.empty()) mode = "ssl";
    return {std::string(host), mode};
}

Error Send(std::string_view to, std::string_view subject, std::string_view body, const Settings& settings,
           const Options& options) {
    if (!settings.Configured()) return Error::New("mail: no mail server has been set up");
    // Checked before anything is sent: a line break in an address would let
    // it write SMTP commands or headers of its own.
    if (hasControl(settings.From)) {
        return Error::New("mail: the sender address holds a line break or another control character");
    }
    if (hasControl(to)) {
        return Error::New("mail: the recipient address holds a line break or another control character");
    }

    const HostMode hm = parseHost(settings.Host, settings.TLS);
    const std::string addr = joinHostPort(hm.host, settings.Port);
    const std::string reach = "mail: cannot reach " + addr;

    // One deadline covers the name lookup, the connect and, in ssl mode, the TLS handshake.
    const auto connect_deadline = Connection::Clock::now() + kConnectTimeout;
    auto dialed = Connection::Dial(hm.host, settings.Port, connect_deadline);
    if (!dialed) return dialed.error().wrap(reach);
    std::unique_ptr<Connection> conn = std::move(*dialed);  // closed on every way out
    if (hm.mode == "ssl") {
        conn->SetDeadline(connect_deadline, "the connection timed out");
        if (Error e = conn->StartTLS(hm.host, options.extra_ca_file)) return e.wrap(reach);
    }
    // Fixed once here, so it bounds the total time of all remaining steps, not each step on its
    // own.
    conn->SetDeadline(Connection::Clock::now() + options.dialogue_timeout,
                      "the mail server did not answer in time");

    Dialogue d(*conn);
    if (auto greeting = d.expect(220); !greeting) return greeting.error();

    // The introduction belongs to the first step that needs it, and so does
    // its failure.
    if (Error e = d.hello()) {
        if (!settings.Username.empty()) return e.wrap("mail: the mail server refused these credentials");
        return e.wrap("mail: the mail server refused the sender");
    }

    // In starttls mode a server that does not offer STARTTLS leaves the dialogue in plain text,
    // and authenticate then refuses unless the host is local.
    if (hm.mode == "starttls" && d.has("STARTTLS")) {
        Error e;
        if (auto r = d.command("STARTTLS", 220); !r) {
            e = r.error();
        } else if (Error tls = conn->StartTLS(hm.host, options.extra_ca_file)) {
            e = tls;
        } else {
            e = d.ehlo();  // what the server offers may change under TLS
        }
        if (e) return e.wrap("mail: securing the connection");
    }

    if (!settings.Username.empty()) {
        if (Error e = authenticate(d, *conn, hm.host, settings)) {
            return e.wrap("mail: the mail server refused these credentials");
        }
    }

    std::string mail_from = "MAIL FROM:<" + settings.From + ">";
    // Each parameter is sent only when EHLO advertised it.
    if (d.has("8BITMIME")) mail_from += " BODY=8BITMIME";
    if (d.has("SMTPUTF8")) mail_from += " SMTPUTF8";
    if (auto r = d.command(mail_from, 250); !r) return r.error().wrap("mail: the mail server refused the sender");
    // 25 accepts both 250 and 251.
    if (auto r = d.command("RCPT TO:<" + std::string(to) + ">", 25); !r) {
        return r.error().wrap("mail: the mail server refused the recipient");
    }

    if (auto r = d.command("DATA", 354); !r) return r.error();
    const std::string letter = compose(settings, to, subject, body, std::time(nullptr));
    // dotStuff supplies the closing "." line, after which the server gives its 250.
    if (Error e = conn->Write(dotStuff(letter))) return e;
    if (auto r = d.expect(250); !r) return r.error();

    if (auto r = d.command("QUIT", 221); !r) return r.error();
    return {};
}

}  // namespace orblat::mail
