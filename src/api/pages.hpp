#pragma once
// The two pages the server makes itself, outside the console's scripts: the
// result page of a confirmation link and the form behind a reset link. Both
// load the console's style sheet "/css/app.css" and use its sign-in card
// (classes "login", "login-card", "brand", "hint", "btn primary", "error",
// "good"). Their words come only from the letters' text table.

#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace orblat::api {

// Text made safe inside HTML text and quoted attribute values.
std::string htmlEscape(std::string_view s);

// A JavaScript string literal (with its double quotes) that is safe inside a
// <script> element of an HTML page: quotes and backslashes escaped; "<", ">",
// "&" and "'" as \u003c, \u003e, \u0026, \u0027; CR, LF, other control
// characters, U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
std::string scriptString(std::string_view s);

// The result page: status, the title and body texts of `title_key` and
// `body_key` in `lang`, and a link to the dashboard.
void writePage(http::Exchange& ex, http::bhttp::status st, std::string_view lang, std::string_view title_key,
               std::string_view body_key);

// The reset form's page for `token` (written into its script as it came).
std::string resetPageHTML(std::string_view lang, std::string_view token);

}  // namespace orblat::api
