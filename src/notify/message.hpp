#pragma once
// One notification as the notifier queues it, and how each kind is written:
// a title, the Telegram form in the Bot API's HTML and the plain mail body,
// in the owner's language, stamped in the owner's time zone. Pure functions
// apart from the time-zone database they read.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/node.hpp"
#include "store/user.hpp"

namespace orblat::notify {

struct Message {
    std::string userID;
    std::string subject;   // one line; the mail subject
    std::string text;      // Telegram, HTML parse mode (only b, code and i)
    std::string plain;     // mail body, LF line ends
    bool telegram = false;
    bool mail = false;
};

// Marks at the head of the titles.
inline constexpr std::string_view kMarkOnline = "\U0001F7E2";
inline constexpr std::string_view kMarkOffline = "\U0001F534";
inline constexpr std::string_view kMarkPending = "\U0001F7E1";
inline constexpr std::string_view kMarkFlapping = "\U0001F501";
inline constexpr std::string_view kMarkWarning = "\u26A0\uFE0F";
inline constexpr std::string_view kMarkTest = "\u2705";

// &, ', <, > and " as the Bot API's HTML wants them.
std::string escapeHTML(std::string_view s);

// "2006-01-02 15:04:05 (MST)" in the IANA zone `tz` (trimmed): UTC when it is
// empty, the server's own zone when no such zone can be loaded.
std::string stamp(std::string_view tz, std::chrono::system_clock::time_point now);

// A machine came online, went offline or waits for approval. `kind` is the
// text key ("online", "offline", "pending"). Channels follow the owner's
// switches; the per-machine filter is the caller's.
Message compose(const store::Node& node, std::string_view segment_name, std::string_view kind,
                std::string_view mark, std::string_view reason, const store::Notifications& n,
                std::string_view time);

// Somebody typed a wrong password for the account.
Message composeLoginFailed(std::string_view email, std::string_view ip, std::string_view origin,
                           const store::Notifications& n, std::string_view time);

// A machine keeps reconnecting; `others` machines of the owner did the same
// while notices were held back.
Message composeFlapping(const store::Node& node, std::string_view segment_name, int64_t connections,
                        int64_t minutes, int64_t others, const store::Notifications& n, std::string_view time);

// The test message by Telegram, and the test letter's subject and body.
std::string testTelegramText(std::string_view lang, std::string_view time);
std::string testMailSubject(std::string_view lang);
std::string testMailBody(std::string_view lang, std::string_view time);

}  // namespace orblat::notify
