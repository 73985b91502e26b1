/*
 * Checks a settings record before it is stored and supplies the all-zero record that saves and
 * imports decode into. ZeroSettings is the starting point; CheckSettings then tests ports, numeric
 * limits and the allow-list, returning the first failing rule as an error.
 */
#include "api/admin_settings.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "api/guards.hpp"
#include "core/strings.hpp"

namespace orblat::api {

namespace {

// Keeps the four limits below one million.
constexpr int kMaxLimit = 1'000'000;  // attempts, minutes or hours: far past any use, short of overflow

// Parses the whole text as a decimal int; trailing characters, a sign or an out-of-range value
// fail. For example, "8080" passes, while "80a" and "0" fail.
bool portText(std::string_view s) {
    int n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() && n >= 1 && n <= 65535;
}

}  // namespace

store::Settings ZeroSettings() {
    store::Settings s;
    s.SMTP.Port = 0;
    s.SMTP.FromName.clear();
    s.SMTP.TLS.clear();
    s.AllowRegistration = false;
    s.GeoLookup = false;
    s.MaxAttempts = 0;
    s.AttemptWindow = 0;
    s.LockoutMinutes = 0;
    s.UnconfirmedGraceHours = 0;
    return s;
}

Error CheckSettings(const store::Settings& s) {
    if (s.SMTP.Port < 0 || s.SMTP.Port > 65535) return Error::New("the mail server's port must be from 1 to 65535");
    // The proxy port is text: when it is blank after trimming it is accepted, otherwise it must
    // parse as 1 to 65535.
    const auto proxy_port = str::trim(s.TelegramProxy.Port);
    if (!proxy_port.empty() && !portText(proxy_port)) {
        return Error::New("the proxy's port must be a number from 1 to 65535");
    }
    for (const auto& [value, name] :
         {std::pair{s.MaxAttempts, "maxAttempts"}, {s.AttemptWindow, "attemptWindowMinutes"},
          {s.LockoutMinutes, "lockoutMinutes"}, {s.UnconfirmedGraceHours, "unconfirmedGraceHours"}}) {
        if (value < 0 || value > kMaxLimit) {
            return Error::New(std::string(name) + " must be from 0 to " + std::to_string(kMaxLimit));
        }
    }
    for (const auto& entry : s.AdminIPs) {
        if (!AdminEntryValid(entry)) return Error::New(quote(entry) + " is neither an IP address nor a subnet");
    }
    return {};
}

}  // namespace orblat::api
