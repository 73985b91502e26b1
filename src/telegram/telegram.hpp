#pragma once
// The Telegram sender: one text to every chat of a user's bot through the Bot
// API's sendMessage, directly or through the server's proxy. Each Send makes
// its own HTTP client (one libcurl handle shared by the chats of that send)
// and keeps nothing afterwards, so sends may run on several threads at once.
// Send blocks (network): call it from the worker pool, never an I/O thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::telegram {

// What one send needs.
struct Config {
    std::string Token;     // the bot token
    std::string ChatList;  // chat ids separated by blanks, commas or semicolons
    std::string Proxy;     // proxy address; empty for a direct connection
    bool Silent = false;   // deliver without a notification sound

    bool Configured() const;
};

inline constexpr std::string_view kDefaultBaseURL = "https://api.telegram.org";
// Each request, answer included.
inline constexpr std::chrono::seconds kRequestTimeout{15};
// The most of an answer's body that is read.
inline constexpr size_t kMaxAnswer = 2048;

// Where requests go, and what tests change.
struct Options {
    std::string base_url = std::string(kDefaultBaseURL);
    std::string ca_file;        // tests only: trust this CA (PEM) instead of the system's roots
    std::string proxy_ca_file;  // tests only: the same for an https proxy
    std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// The chat ids of a chat list, in order, duplicates kept.
std::vector<std::string> Chats(std::string_view text);

// The proxy URL for a proxy text: none for an empty text; "http://" is put in
// front of a text without a scheme.
Result<std::optional<std::string>> ProxyURL(std::string_view text);

// Sends the text to every chat, each within kRequestTimeout and all before
// `deadline`. Every chat is tried; the first error is returned.
Error Send(std::chrono::steady_clock::time_point deadline, const Config& config, std::string_view text,
           const Options& options = {});

// The form body of one message: URL-encoded, fields in the order of their names.
std::string formBody(std::string_view chat, std::string_view text, bool silent);

}  // namespace orblat::telegram
