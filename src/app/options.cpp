#include "app/options.hpp"

namespace orblat::app {

namespace {

struct Flag {
    const char* name;
    const char* arg;  // nullptr for a switch
    const char* help;
};

constexpr Flag kFlags[] = {
    {"addr", "string", "override web.addr, the plain HTTP listener"},
    {"config", "string", "path to the configuration file"},
    {"log", "string", "log level: debug, info, warn or error"},
    {"set-password", "string", "set the administrator password and exit"},
    {"tls-addr", "string", "override web.tlsAddr, the HTTPS listener"},
    {"version", nullptr, "print the version and exit"},
};

std::string* target(Options& o, const std::string& name) {
    if (name == "config") return &o.configPath;
    if (name == "addr") return &o.addr;
    if (name == "tls-addr") return &o.tlsAddr;
    if (name == "log") return &o.logLevel;
    if (name == "set-password") return &o.setPassword;
    return nullptr;
}

}  // namespace

std::string Usage(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& f : kFlags) {
        out += "  -";
        out += f.name;
        if (f.arg) {
            out += " ";
            out += f.arg;
        }
        out += "\n    \t";
        out += f.help;
        out += "\n";
    }
    return out;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    ParseResult r;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
        if (a == "--") break;
        std::string body = a.substr(a[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            r.outcome = ParseOutcome::Error;
            r.message = "bad flag syntax: " + a;
            return r;
        }
        std::string name = body, value;
        bool has_value = false;
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            has_value = true;
        }
        if (name == "h" || name == "help") {
            r.outcome = ParseOutcome::Help;
            return r;
        }
        if (name == "version") {
            if (has_value) {
                if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
                    r.options.showVersion = true;
                } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                           value == "False") {
                    r.options.showVersion = false;
                } else {
                    r.outcome = ParseOutcome::Error;
                    r.message = "invalid boolean value \"" + value + "\" for -version: parse error";
                    return r;
                }
            } else {
                r.options.showVersion = true;
            }
            continue;
        }
        std::string* dest = target(r.options, name);
        if (!dest) {
            r.outcome = ParseOutcome::Error;
            r.message = "flag provided but not defined: -" + name;
            return r;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                r.outcome = ParseOutcome::Error;
                r.message = "flag needs an argument: -" + name;
                return r;
            }
            value = args[++i];
        }
        *dest = value;
        if (name == "set-password") r.options.setPasswordGiven = true;
    }
    return r;
}

}  // namespace orblat::app
