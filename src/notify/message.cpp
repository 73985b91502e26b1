/*
 * Builds the three forms of each notification: a one-line subject, a Telegram body in HTML using
 * only b, code and i tags, and a plain mail body, all from phrases in the owner's language. Every
 * value placed in the HTML form goes through escapeHTML, while the subject and plain form take
 * values as given. stamp makes the time string that each compose function appends last. The
 * compose functions copy the owner's two channel switches into the message, and the notifier may
 * then narrow them per machine.
 */
#include "notify/message.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <ctime>
#include <exception>

#include "notify/phrases.hpp"
#include "store/names.hpp"

namespace orblat::notify {

namespace {

constexpr std::string_view kDash = " \u2014 ";    // between name and event in titles
constexpr std::string_view kMiddot = " \u00B7 ";  // between address and segment, address and country

// Concatenates the parts in order with no separator. Temporaries such as escapeHTML results live
// until the end of the caller's full expression, so the views in the list stay valid while they
// are copied.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// Used when a zone name cannot be found. It formats in the server's local zone through
// localtime_r, with %Z giving the local abbreviation, and falls back to a UTC label only if that
// conversion itself fails.
std::string localStamp(std::chrono::sys_seconds t) {
    const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return date::format("%Y-%m-%d %H:%M:%S (UTC)", t);
    char buf[96];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S (%Z)", &tm);
    return std::string(buf, n);
}

}  // namespace

// Each of the five characters becomes its entity. Every other byte passes through unchanged,
// including UTF-8 sequences, so names in any script survive. The output is never shorter than the
// input, which is why the input size is reserved.
std::string escapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string stamp(std::string_view tz, std::chrono::system_clock::time_point now) {
    // Flooring to whole seconds keeps date::format from printing a fractional part: 12:00:00.750
    // prints as 12:00:00.
    const auto t = std::chrono::floor<std::chrono::seconds>(now);
    const std::string_view name = store::trimSpace(tz);
    // A blank or all-space zone gives the UTC label without touching the zone database.
    if (name.empty()) return date::format("%Y-%m-%d %H:%M:%S (UTC)", t);
    // The zone list comes from the system's tzdata; a name is only looked up
    // in that list, never used as a path.
    try {
        // locate_zone throws for an unknown name, for example "Mars/Base". The catch below turns
        // that into server-local time instead of an error.
        const date::time_zone* zone = date::locate_zone(name);
        return date::format("%Y-%m-%d %H:%M:%S (%Z)", date::make_zoned(zone, t));
    } catch (const std::exception&) {
        return localStamp(t);
    }
}

// The subject is the mark, the name, a dash and the event word. In English, an offline "db1" gives
// the mark followed by " db1 — has gone". The segment and reason appear only when they are
// non-empty, and a reason made only of whitespace is dropped after trimming. The time is inserted
// into the HTML unescaped; the notifier passes stamp output here.
Message compose(const store::Node& node, std::string_view segment_name, std::string_view kind,
                std::string_view mark, std::string_view reason_text, const store::Notifications& n,
                std::string_view time) {
    const std::string_view lang = n.Lang;
    // Phrase falls back to English, so an unknown language still yields words.
    const std::string_view word = Phrase(lang, kind);
    const std::string_view reason = store::trimSpace(reason_text);
    const std::string& name = node.Name;

    Message m;
    m.subject = join({mark, " ", name, kDash, word});

    m.text = join({mark, " <b>", escapeHTML(name), "</b> ", word, "\n"});
    m.text += join({"<code>", escapeHTML(node.Address), "</code>"});
    if (!segment_name.empty()) {
        m.text += join({kMiddot, Phrase(lang, "segment"), " ", escapeHTML(segment_name)});
    }
    m.text += "\n";
    if (!reason.empty()) m.text += join({Phrase(lang, "reason"), ": ", escapeHTML(reason), "\n"});
    m.text += join({"<i>", time, "</i>"});

    // The plain form puts each labelled field on its own LF-ended line and escapes nothing.
    m.plain = join({name, " ", word, "\n"});
    m.plain += join({Phrase(lang, "address"), ": ", node.Address, "\n"});
    if (!segment_name.empty()) m.plain += join({Phrase(lang, "segment"), ": ", segment_name, "\n"});
    if (!reason.empty()) m.plain += join({Phrase(lang, "reason"), ": ", reason, "\n"});
    m.plain += join({Phrase(lang, "time"), ": ", time, "\n"});

    // The owner's switches only. The per-machine narrowing happens in Notifier::machineEvent.
    m.telegram = n.TelegramOn;
    m.mail = n.MailOn;
    return m;
}

Message composeLoginFailed(std::string_view email, std::string_view ip, std::string_view origin,
                           const store::Notifications& n, std::string_view time) {
    const std::string_view lang = n.Lang;
    const std::string_view word = Phrase(lang, "loginfailed");
    std::string from(ip);
    if (!origin.empty()) from += join({kMiddot, origin});

    Message m;
    m.subject = join({kMarkWarning, " ", email, kDash, word});
    m.text = join({kMarkWarning, " <b>", escapeHTML(email), "</b> ", word, "\n", "<code>", escapeHTML(from),
                   "</code>\n", "<i>", time, "</i>"});
    // The plain body reuses the subject as its first line and ends with the time, with no trailing
    // newline.
    m.plain = join({m.subject, "\n", Phrase(lang, "from"), ": ", from, "\n", time});
    m.telegram = n.TelegramOn;
    m.mail = n.MailOn;
    return m;
}

Message composeFlapping(const store::Node& node, std::string_view segment_name, int64_t connections,
                        int64_t minutes, int64_t others, const store::Notifications& n, std::string_view time) {
    const std::string_view lang = n.Lang;
    const std::string_view word = Phrase(lang, "flapping");
    const std::string_view segment = Phrase(lang, "segment");
    const std::string_view hint = Phrase(lang, "flapping.hint");
    // A machine without a name is shown by its ID.
    const std::string& name = node.Name.empty() ? node.ID : node.Name;
    const std::string detail = FlappingDetail(lang, connections, minutes);
    // Zero other machines gives no line at all, in either form.
    const std::string others_line = others >= 1 ? AndOthers(lang, others) : std::string();

    Message m;
    m.subject = join({kMarkFlapping, " ", name, kDash, word});

    m.text = join({kMarkFlapping, " <b>", escapeHTML(name), "</b> ", word, "\n"});
    // Unlike compose, the segment line is always written, even when the segment name is empty.
    m.text += join({segment, ": <code>", escapeHTML(segment_name), "</code>\n"});
    m.text += join({escapeHTML(detail), "\n"});
    if (!others_line.empty()) m.text += join({escapeHTML(others_line), "\n"});
    m.text += join({"<i>", escapeHTML(hint), "</i>\n"});
    m.text += join({"<i>", time, "</i>"});

    m.plain = join({m.subject, "\n", segment, ": ", segment_name, "\n", detail, "\n"});
    if (!others_line.empty()) m.plain += join({others_line, "\n"});
    m.plain += join({hint, "\n", time});

    m.telegram = n.TelegramOn;
    m.mail = n.MailOn;
    return m;
}

std::string testTelegramText(std::string_view lang, std::string_view time) {
    return join({kMarkTest, " ", Phrase(lang, "test"), "\n<i>", time, "</i>"});
}

std::string testMailSubject(std::string_view lang) {
    // The subject is the fixed product name, a dash and the localized test subject; only the last
    // part changes with the language.
    return join({"ORB-Lattice", kDash, Phrase(lang, "test.subject")});
}

std::string testMailBody(std::string_view lang, std::string_view time) {
    return join({Phrase(lang, "test"), "\n", time, "\n"});
}

}  // namespace orblat::notify
