/*
 * Builds the server's HTML pages: a one-card message page and the password-reset page with its
 * inline script. Every localised string comes from letterText. It goes through htmlEscape when
 * placed in markup and through scriptString when placed in script. `head` supplies the shared
 * doctype, meta tags, title and stylesheet link.
 */
#include "api/pages.hpp"

#include "api/letters.hpp"
#include "core/utf8.hpp"

namespace orblat::api {

namespace {

std::string head(std::string_view lang, std::string_view title) {
    std::string out = "<!doctype html>\n<html lang=\"" + htmlEscape(lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<title>" + htmlEscape(title) + "</title>\n";
    out += "<link rel=\"stylesheet\" href=\"/css/app.css\">\n</head>\n";
    return out;
}

constexpr std::string_view kBrand =
    "<div class=\"brand\"><span class=\"brand-mark\">ORB</span><span class=\"brand-name\">Lattice</span></div>\n";

void hex4(std::string& out, unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

}  // namespace

// Replaces the five markup-significant characters with entities and copies every other byte, so
// UTF-8 passes through unchanged. Escaping both quote marks lets the result go inside an attribute
// quoted with either one.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string scriptString(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        auto [cp, len] = utf8::decode(s);
        s.remove_prefix(len);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '<': case '>': case '&': case '\'': case 0x2028: case 0x2029: hex4(out, static_cast<unsigned>(cp)); continue;
            default: break;
        }
        if (cp < 0) {
            hex4(out, 0xfffd);
        } else if (cp < 0x20 || cp == 0x7f) {
            hex4(out, static_cast<unsigned>(cp));
        } else {
            utf8::append(out, cp);
        }
    }
    out += '"';
    return out;
}

// Builds a message page from a title key and a body key, with a link back to "/". The status and
// HTML content type are set on the response.
void writePage(http::Exchange& ex, http::bhttp::status st, std::string_view lang, std::string_view title_key,
               std::string_view body_key) {
    const auto title = letterText(lang, title_key);
    std::string page = head(lang, title);
    page += "<body>\n<main class=\"login\">\n<div class=\"login-card\">\n";
    page += kBrand;
    page += "<h3 style=\"text-align:center\">" + htmlEscape(title) + "</h3>\n";
    page += "<p class=\"hint\">" + htmlEscape(letterText(lang, body_key)) + "</p>\n";
    page += "<a class=\"btn primary\" href=\"/\">" + htmlEscape(letterText(lang, "page.dashboard")) + "</a>\n";
    page += "</div>\n</main>\n</body>\n</html>\n";
    auto& res = ex.res();
    res.result(st);
    res.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(page);
}

// The token and language are placed in the script through scriptString. In the browser, the script
// requires at least 8 characters and two equal entries before it posts the token and password to
// /api/reset. On success it redirects to "/" after 1.5 seconds. Otherwise it shows the server's
// error string, or the localised failure text when that is missing.
std::string resetPageHTML(std::string_view lang, std::string_view token) {
    const auto t = [&](std::string_view key) { return htmlEscape(letterText(lang, key)); };
    const auto js = [&](std::string_view key) { return scriptString(letterText(lang, key)); };
    std::string page = head(lang, letterText(lang, "reset.title"));
    page += "<body>\n<main class=\"login\">\n<form class=\"login-card\" id=\"reset\" novalidate>\n";
    page += kBrand;
    page += "<p class=\"hint\">" + t("reset.hint") + "</p>\n";
    page += "<label>" + t("reset.new") +
            "<input type=\"password\" name=\"password\" required autocomplete=\"new-password\"></label>\n";
    page += "<label>" + t("reset.again") +
            "<input type=\"password\" name=\"again\" required autocomplete=\"new-password\"></label>\n";
    page += "<button type=\"submit\" class=\"btn primary\">" + t("reset.save") + "</button>\n";
    page += "<p class=\"error\" id=\"err\"></p>\n<p class=\"good\" id=\"good\"></p>\n";
    page += "</form>\n</main>\n<script>\n(function () {\n";
    page += "  var token = " + scriptString(token) + ";\n";
    page += "  var lang = " + scriptString(lang) + ";\n";
    page += "  var tooShort = " + js("reset.tooshort") + ", mismatch = " + js("reset.mismatch") +
            ", done = " + js("reset.done") + ", failed = " + js("reset.failed") + ";\n";
    page += R"JS(  var form = document.getElementById("reset");
  var err = document.getElementById("err"), good = document.getElementById("good");
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    err.textContent = "";
    good.textContent = "";
    var first = form.elements.password.value, second = form.elements.again.value;
    if (first.length < 8) { err.textContent = tooShort; return; }
    if (first !== second) { err.textContent = mismatch; return; }
    fetch("/api/reset?lang=" + encodeURIComponent(lang), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token: token, password: first })
    }).then(function (r) {
      if (r.ok) {
        good.textContent = done;
        setTimeout(function () { location.href = "/"; }, 1500);
        return;
      }
      return r.json().then(function (j) {
        err.textContent = j && typeof j.error === "string" && j.error ? j.error : failed;
      }, function () { err.textContent = failed; });
    }, function () { err.textContent = failed; });
  });
})();
</script>
</body>
</html>
)JS";
    return page;
}

}  // namespace orblat::api
