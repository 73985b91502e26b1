#pragma once
// The server settings that the administrator edits while the server runs,
// stored as one JSON document. The initial values of every field are the
// defaults a new server starts with.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::store {

struct SMTPSettings {
    std::string Host;
    int Port = 465;
    std::string Username;
    std::string Password;
    std::string From;
    std::string FromName = "ORB-Lattice";
    std::string TLS = "ssl";

    boost::json::object ToJSON() const;
    Error Decode(const boost::json::object& o);

    // Every field empty or 0 (not the defaults above).
    static SMTPSettings Zero();
};

struct ProxySettings {
    bool Enabled = false;
    std::string Scheme;  // empty means "http"
    std::string Host;
    std::string Port;
    std::string User;
    std::string Pass;

    // The proxy's URL, or the empty text when no proxy is in effect.
    std::string URL() const;

    boost::json::object ToJSON() const;
    Error Decode(const boost::json::object& o);

    static ProxySettings Zero() { return {}; }  // the defaults are already all empty
};

struct Settings {
    SMTPSettings SMTP;
    bool AllowRegistration = true;
    bool GeoLookup = true;
    bool AdminIPsEnabled = false;
    std::vector<std::string> AdminIPs;
    int MaxAttempts = 5;
    int AttemptWindow = 15;  // minutes
    int LockoutMinutes = 30;
    int UnconfirmedGraceHours = 24;
    ProxySettings TelegramProxy;

    // Every field, passwords included: this is the stored form.
    boost::json::object ToJSON() const;
    // Reads the keys present in `o` over the current values.
    Error Decode(const boost::json::object& o);

    // Every flag false, every number 0, every text and list empty, the mail
    // server's record included (not the defaults above).
    static Settings Zero();
    // A record from `o` alone: keys that `o` lacks read as false, 0 or "".
    static Result<Settings> FromZero(const boost::json::object& o);
};

}  // namespace orblat::store
