#pragma once
// The mail sender: one plain-text letter to one recipient through the mail
// server the administrator set up. Each letter is one connection and one SMTP
// dialogue, closed at the end; nothing is kept between calls, so Send may run
// on several threads at once. Send blocks (network): call it from the worker
// pool, never from an I/O thread.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orblat::mail {

// The mail server, member for member as the server settings keep it.
struct Settings {
    std::string Host;  // may carry "ssl://", "smtps://", "tls://" or "smtp://" and a trailing "/"
    int Port = 0;
    std::string Username;  // empty: no authentication
    std::string Password;
    std::string From;
    std::string FromName;
    std::string TLS;  // "ssl", "starttls" or "none"

    bool Configured() const;
};

// Reaching the server, TLS handshake included for TLS from the first byte.
inline constexpr std::chrono::seconds kConnectTimeout{20};
// The rest of the dialogue, so that a server that stops answering cannot
// hold the notifier's worker or a request for ever. A normal letter takes
// well under a second; this leaves room for servers that delay on purpose.
inline constexpr std::chrono::seconds kDialogueTimeout{60};

// What production leaves at its defaults; tests shorten the dialogue and
// trust their own CA.
struct Options {
    std::chrono::milliseconds dialogue_timeout = kDialogueTimeout;
    std::string extra_ca_file;  // PEM, trusted besides the system's roots
};

Error Send(std::string_view to, std::string_view subject, std::string_view body, const Settings& settings,
           const Options& options = {});

// Host and effective encryption mode from the stored host text and mode.
struct HostMode {
    std::string host;
    std::string mode;
};
HostMode parseHost(std::string_view host, std::string_view tls);

}  // namespace orblat::mail
