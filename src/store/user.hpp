#pragma once
// Accounts: the user record, its display preferences and notification
// settings, and what a session token stands for.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::store {

struct User {
    std::string ID;
    std::string Email;
    int64_t CreatedAt = 0;
    int64_t ConfirmedAt = 0;
    int64_t LastSeen = 0;
    std::string LastIP;
    std::string Country;
    bool Blocked = false;
    std::string Reason;
    bool ShowPutty = false;
    bool AllowPasswordOut = false;
    bool ShowTerminal = false;
    bool ShowUpdate = false;
    bool NoteFirst = false;
    bool ShowSys = false;
    bool ShowMac = false;
    bool ShowTag = false;
    std::string PasswordHash;  // never serialised
    std::string ConfirmHash;   // never serialised
    // The administrator's listing only.
    int Segments = 0;
    int Nodes = 0;
    int64_t RxBytes = 0;
    int64_t TxBytes = 0;
    int Failures = 0;

    bool Confirmed() const { return ConfirmedAt > 0; }
    boost::json::object ToJSON() const;
};

// The user console's display choices; the initial values are a new account's.
struct Preferences {
    bool ShowPutty = true;
    bool AllowPasswordOut = false;
    bool ShowTerminal = true;
    bool ShowUpdate = true;
    bool NoteFirst = false;
    bool ShowSys = false;
    bool ShowMac = false;
    bool ShowTag = true;

    boost::json::object ToJSON() const;
    // Reads the keys present in `o` over the current values.
    Error Decode(const boost::json::object& o);

    // Every field false: the base of a decode where a missing key means false.
    static Preferences Zero();
    // A record from `o` alone: keys that `o` lacks read as false.
    static Result<Preferences> FromZero(const boost::json::object& o);
};

// A user's notification settings; the initial values are the defaults.
struct Notifications {
    bool TelegramOn = false;
    std::string TelegramToken;
    std::string TelegramChats;
    bool TelegramSilent = false;
    bool MailOn = false;
    std::string MailTo;
    std::string Lang = "ru";
    std::string TZ = "Europe/Moscow";
    bool NodeOnline = true;
    bool NodeOffline = true;
    bool NodePending = true;
    bool LoginFailed = true;
    bool NodeFlapping = true;
    bool AllNodes = false;

    // Every field, the bot token included: this is the stored form.
    boost::json::object ToJSON() const;
    // Reads the keys present in `o` over the current values.
    Error Decode(const boost::json::object& o);

    // Every flag false, every text empty (not the defaults above).
    static Notifications Zero();
    // A record from `o` alone: keys that `o` lacks read as false or "".
    static Result<Notifications> FromZero(const boost::json::object& o);
};

// An account with the one copy of a fresh token that ever leaves the store.
struct UserToken {
    User user;
    std::string token;
};

// What a valid session token stands for; both empty when it is not valid.
struct Session {
    std::string UserID;  // empty for the administrator
    std::string Kind;    // "user" or "admin"
};

// The address trimmed and lower-cased, as accounts and wrong-password
// records keep it.
std::string NormalizeEmail(std::string_view email);

// One plain address: at most 254 bytes, one "@" with text on both sides, no
// blank, control character, display name, quoting or comment. Accounts are
// created only with such an address, and letters go only to one.
bool PlainAddress(std::string_view addr);

inline constexpr std::string_view SessionUser = "user";
inline constexpr std::string_view SessionAdmin = "admin";

struct UserCounts {
    int64_t Total = 0;
    int64_t Confirmed = 0;
    int64_t Blocked = 0;
};

// The outcome of purging unconfirmed accounts: how many went, every
// candidate's id, and the failure that stopped the purge, if any.
struct UnconfirmedPurge {
    int Deleted = 0;
    std::vector<std::string> IDs;
    Error err;
};

}  // namespace orblat::store
