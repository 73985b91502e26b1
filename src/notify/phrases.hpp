#pragma once
// The notification texts: every word of a Telegram message, a notification
// letter and a test message, in the nine languages the notification settings
// offer. One constant table; English backs every gap.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orblat::notify {

inline constexpr std::array<std::string_view, 9> kPhraseLanguages = {
    "en", "ru", "de", "fr", "es", "it", "pt", "ja", "zh",
};

inline constexpr std::array<std::string_view, 15> kPhraseKeys = {
    "online",   "offline",  "pending",         "loginfailed",   "test",
    "test.subject", "segment", "reason",       "address",       "time",
    "from",     "flapping", "flapping.detail", "flapping.hint", "andothers",
};

// The text of `key` in `lang`; the English text when the language is not in
// the table or has no text for the key; empty only for an unknown key.
std::string_view Phrase(std::string_view lang, std::string_view key);

// The language's own text, without falling back (empty when there is none).
std::string_view OwnPhrase(std::string_view lang, std::string_view key);

// "flapping.detail" filled in: connections are argument 1, minutes argument 2.
std::string FlappingDetail(std::string_view lang, int64_t connections, int64_t minutes);

// "andothers" filled in with the number of other machines.
std::string AndOthers(std::string_view lang, int64_t others);

}  // namespace orblat::notify
