#include "options.hpp"

namespace orblat::node {

namespace {

struct Flag {
    const char* name;
    const char* arg;  // nullptr for a switch
    const char* help;
};

constexpr Flag kFlags[] = {
    {"ca", "file", "extra trusted certificates (PEM) for an https server"},
    {"invite", "code", "invitation code, needed for the first start only"},
    {"leave", nullptr, "leave the segment, forget the node token and exit"},
    {"log", "level", "log level: debug, info, warn or error"},
    {"name", "string", "machine name to propose (default: the host name)"},
    {"netns", "name", "existing network namespace to move the TAP device into"},
    {"server", "url", "server address, http://host:port or https://host"},
    {"state", "dir", "directory that keeps the node token (default /var/lib/orblat-node)"},
    {"tap", "name", "name of the TAP device (default: orblat0, orblat1, ...)"},
    {"version", nullptr, "print the version and exit"},
};

std::string* target(Options& o, const std::string& name) {
    if (name == "server") return &o.server;
    if (name == "invite") return &o.invite;
    if (name == "state") return &o.stateDir;
    if (name == "name") return &o.name;
    if (name == "tap") return &o.tap;
    if (name == "netns") return &o.netns;
    if (name == "ca") return &o.caFile;
    if (name == "log") return &o.logLevel;
    return nullptr;
}

bool* toggle(Options& o, const std::string& name) {
    if (name == "version") return &o.showVersion;
    if (name == "leave") return &o.leave;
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
    auto fail = [&r](std::string message) {
        r.outcome = ParseOutcome::Error;
        r.message = std::move(message);
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;
        if (a == "--") break;
        std::string body = a.substr(a[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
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
        if (bool* sw = toggle(r.options, name)) {
            if (!has_value || value == "true" || value == "1") {
                *sw = true;
            } else if (value == "false" || value == "0") {
                *sw = false;
            } else {
                return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
            }
            continue;
        }
        std::string* dest = target(r.options, name);
        if (!dest) return fail("flag provided but not defined: -" + name);
        if (!has_value) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            value = args[++i];
        }
        *dest = value;
    }
    if (r.options.stateDir.empty()) return fail("-state must name a directory");
    return r;
}

}  // namespace orblat::node
