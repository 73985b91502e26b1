/*
 * Turns the browser's JSON text into a TermHello, clamps a requested window size and builds the
 * server's error note. ParseHello reads every field in a fixed order and returns the first error
 * that json::Read reports.
 */
#include "terminal/hello.hpp"

#include "core/json.hpp"

namespace orblat::terminal {

Result<TermHello> ParseHello(std::string_view text) {
    auto v = json::Parse(text);
    if (!v) return v.error();
    if (!v->is_object()) return Error::New("the hello is not an object");
    const auto& o = v->as_object();
    TermHello h;
    for (auto e : {json::Read(o, "type", h.Type), json::Read(o, "user", h.User), json::Read(o, "password", h.Password),
                   json::Read(o, "cols", h.Cols), json::Read(o, "rows", h.Rows),
                   json::Read(o, "remember", h.Remember), json::Read(o, "action", h.Action)}) {
        if (e) return e;
    }
    return h;
}

TermSize sizeOf(const TermHello& h, TermSize fallback) {
    TermSize s = fallback;
    // Each dimension is checked on its own: cols 0 and rows 40 with the default fallback give 80
    // columns and 40 rows.
    if (h.Cols >= 1 && h.Cols <= 1000) s.cols = static_cast<int>(h.Cols);
    if (h.Rows >= 1 && h.Rows <= 1000) s.rows = static_cast<int>(h.Rows);
    return s;
}

std::string noteText(std::string_view message) {
    json::bj::object o;
    o["type"] = "error";
    // With an empty message the note carries only the type.
    if (!message.empty()) o["error"] = message;
    return json::Encode(o);
}

}  // namespace orblat::terminal
