/*
 * Parses the changelog JSON built into the program into lists of server and client entries, and
 * renders them for one language. Parse checks the root and hands each list to readEntries. For
 * turns each entry into a JSON line through linesOf, choosing the asked language, else English.
 * The built-in text is parsed once, in builtin's function-local static. Load and the one-argument
 * For both read that cached result, so the first caller pays for the parse.
 */
#include "version/changelog.hpp"

#include "core/json.hpp"

namespace orblat::version::changelog {

// Supplied elsewhere in the build as the file's bytes and their count; Text reads exactly
// kChangelogJSON_size bytes of it.
extern const unsigned char kChangelogJSON[];
extern const std::size_t kChangelogJSON_size;

namespace {

namespace bj = boost::json;

Error readEntries(const bj::object& root, std::string_view key, std::vector<Entry>& out) {
    const auto* list = json::Find(root, key);
    // A missing or null list counts as empty, not as an error.
    if (!list || list->is_null()) return {};
    if (!list->is_array()) return Error::New("json: cannot read " + std::string(key) + " as a list");
    for (const auto& item : list->get_array()) {
        if (!item.is_object()) return Error::New("json: an entry of " + std::string(key) + " is not an object");
        const auto& o = item.get_object();
        Entry e;
        if (auto err = json::Read(o, "version", e.version)) return err;
        if (auto err = json::Read(o, "date", e.date)) return err;
        const bj::object* notes = nullptr;
        if (auto err = json::ReadObject(o, "notes", notes)) return err;
        if (notes) {
            // Language codes are matched exactly, as map keys.
            for (const auto& kv : *notes) {
                // A null value under a language is skipped, as if that language were absent.
                if (kv.value().is_null()) continue;
                std::vector<std::string> lines;
                // An error reading one language's lines fails the whole parse, wrapped with the
                // field name.
                if (auto err = json::Read(*notes, kv.key(), lines)) return err.wrap("field notes");
                e.notes[std::string(kv.key())] = std::move(lines);
            }
        }
        // Entries keep the file's order.
        out.push_back(std::move(e));
    }
    return {};
}

bj::array linesOf(const std::vector<Entry>& entries, const std::string& lang) {
    bj::array out;
    for (const auto& e : entries) {
        bj::object line;
        line["version"] = e.version;
        if (!e.date.empty()) line["date"] = e.date;
        bool translated = false;
        const std::vector<std::string>* notes = nullptr;
        // An empty list for the asked language counts as untranslated and English is used. For
        // example, lang "de" with notes {"de": [], "en": ["x"]} gives ["x"] with translated false.
        if (auto it = e.notes.find(lang); it != e.notes.end() && !it->second.empty()) {
            notes = &it->second;
            translated = true;
        } else if (auto en = e.notes.find("en"); en != e.notes.end()) {
            notes = &en->second;
        }
        if (notes) {
            bj::array a;
            for (const auto& n : *notes) a.emplace_back(n);
            line["notes"] = std::move(a);
        } else {
            // Neither the language nor English present: notes is null, not an empty list.
            line["notes"] = nullptr;
        }
        line["translated"] = translated;
        out.emplace_back(std::move(line));
    }
    return out;
}

const Result<History>& builtin() {
    // The lambda runs once, on the first call. C++ makes that initialisation thread-safe, and the
    // result, a failure included, is kept for the program's life.
    static const Result<History> history = [] () -> Result<History> {
        auto h = Parse(Text());
        // Prefixes the error with the file name, giving "changelog.json: …".
        if (!h) return h.error().wrap("changelog.json");
        return h;
    }();
    return history;
}

}  // namespace

Result<History> Parse(std::string_view text) {
    auto value = json::Parse(text);
    // Text that is not JSON returns the parser's error unwrapped.
    if (!value) return value.error();
    if (!value->is_object()) return Error::New("json: the changelog is not an object");
    History h;
    // The first failing list ends the parse; server is read before client.
    if (auto e = readEntries(value->get_object(), "server", h.server)) return e;
    if (auto e = readEntries(value->get_object(), "client", h.client)) return e;
    return h;
}

bj::object For(const History& history, std::string_view lang) {
    // Copied because the entries' map is searched with a std::string key.
    const std::string code(lang);
    // Keys in byte order, as map-typed values are written.
    bj::object out;
    out["client"] = linesOf(history.client, code);
    out["server"] = linesOf(history.server, code);
    return out;
}

std::string_view Text() { return {reinterpret_cast<const char*>(kChangelogJSON), kChangelogJSON_size}; }

// Empty when the built-in file parsed; the call itself triggers the parse if nothing has yet.
Error Load() { return builtin().error(); }

bj::object For(std::string_view lang) {
    const auto& h = builtin();
    // A failed load gives both lists empty instead of an error.
    return h ? For(*h, lang) : For(History{}, lang);
}

}  // namespace orblat::version::changelog
