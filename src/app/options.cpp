/*
 * Defines the server's flags once, as a table bound to the fields of an Options, so parsing and
 * the usage text read the same names and help. ParseOptions lets flags::ParseInto fill an Options
 * through that table.
 */
#include "app/options.hpp"

namespace orblat::app {

namespace {

// Each entry points into o, so the table is only valid while o lives. The *Given pointers let run
// tell an option given empty from one left out; set-metrics-token needs this, since an empty value
// removes the token.
std::vector<flags::Flag> flagsOf(Options& o) {
    return {
        {"addr", "string", "override web.addr, the plain HTTP listener", &o.addr},
        {"backup", "file", "write a consistent copy of the database to file, the vault key to file.secrets.key, and exit",
         &o.backup, nullptr, &o.backupGiven},
        {"config", "string", "path to the configuration file", &o.configPath},
        {"log", "string", "log level: debug, info, warn or error", &o.logLevel},
        {"set-password", "string", "set the administrator password and exit", &o.setPassword, nullptr,
         &o.setPasswordGiven},
        {"set-metrics-token", "string",
         "set the bearer token that opens /metrics to other addresses than loopback (empty: loopback only) and exit",
         &o.setMetricsToken, nullptr, &o.setMetricsTokenGiven},
        {"tls-addr", "string", "override web.tlsAddr, the HTTPS listener", &o.tlsAddr},
        {"version", nullptr, "print the version and exit", nullptr, &o.showVersion},
    };
}

}  // namespace

std::string Usage(const std::string& program) {
    Options o;
    return flags::Usage(program, flagsOf(o));
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    return flags::ParseInto<Options>(args, flagsOf);
}

}  // namespace orblat::app
