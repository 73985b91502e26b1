/*
 * Turns the argument list into Options. A leading command word is taken off. The remaining words
 * are split into options (with the values that follow them) and positional words. The options go
 * to the shared flag parser, and the result is checked against what the command needs. Single and
 * StateOrDefault then choose between the one-network form and the service, using the parsed fields
 * and, for a bare -state, the filesystem.
 */
#include "options.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace orblat::node {

namespace {

// Only the first argument is matched against these; a command word anywhere later is positional
// and so refused.
constexpr std::array<const char*, 6> kCommands{"join", "list", "status", "leave", "down", "up"};

// Each entry binds to a field of o, so the table is usable only while o lives.
std::vector<flags::Flag> flagsOf(Options& o) {
    return {
        {"ca", "file", "extra trusted certificates (PEM) for an https server", &o.caFile},
        {"invite", "code", "invitation code, needed to join only", &o.invite},
        {"large-frames", nullptr, "large TCP frames to the machines that take them (default true; =false: one frame at a time)",
         nullptr, &o.largeFrames},
        {"leave", nullptr, "leave the segment, forget the node token and exit (one-network form)", nullptr, &o.leave},
        {"log", "level", "log level: debug, info, warn or error", &o.logLevel},
        {"name", "string", "machine name to propose (default: the host name)", &o.name},
        {"netns", "name", "existing network namespace to move the TAP device into", &o.netns},
        {"server", "url", "server address, http://host:port or https://host", &o.server},
        {"state", "dir", "where networks are kept (default /var/lib/orblat)", &o.stateDir, nullptr,
         &o.stateGiven},
        {"tap", "name", "name of the TAP device (default: orblat0, orblat1, ...)", &o.tap},
        {"version", nullptr, "print the version and exit", nullptr, &o.showVersion},
    };
}

// Whether an option word such as "-server" or "--server" consumes the following word: true only
// for a known flag that has an argument name and carries no "=value" of its own. Unknown flags
// give false, so a word after them stays positional. The caller guarantees at least two
// characters.
bool takesValue(const std::vector<flags::Flag>& table, const std::string& word) {
    if (word.find('=') != std::string::npos) return false;
    const std::string name = word.substr(word[1] == '-' ? 2 : 1);
    for (const auto& f : table) {
        if (name == f.name) return f.arg != nullptr;
    }
    return false;
}

}  // namespace

// A command word always means the service form. Otherwise -server, -invite or -leave selects the
// one-network form, and failing those, so does a -state directory that already holds a node.json.
bool Options::Single() const {
    if (!command.empty()) return false;
    if (!server.empty() || !invite.empty() || leave) return true;
    if (stateDir.empty()) return false;
    struct stat st{};
    return ::stat((stateDir + "/node.json").c_str(), &st) == 0;
}

// An explicit -state wins; without one, Single can be true only through -server, -invite or
// -leave, since its stat test needs a directory.
std::string Options::StateOrDefault() const {
    if (!stateDir.empty()) return stateDir;
    return Single() ? kDefaultSingleState : kDefaultRoot;
}

std::string Usage(const std::string& program) {
    // Exists only so the flag table can be built for the help text.
    Options o;
    return "Usage:\n"
           "  " + program + " join -server URL -invite CODE [-name NAME]   join a network and remember it\n"
           "  " + program + "                                        run every remembered network (the service)\n"
           "  " + program + " list | status                          show the networks and their states\n"
           "  " + program + " down NETWORK | up NETWORK              switch a network off or on\n"
           "  " + program + " leave NETWORK                          leave a network and forget it\n"
           "  " + program + " -server URL -invite CODE -state DIR    run one network in the foreground\n"
           "NETWORK is a network's name (its segment), its id or its adapter.\n\n" +
           flags::Usage(program, flagsOf(o));
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    std::vector<std::string> rest = args;
    std::string command;
    if (!rest.empty() && std::find(kCommands.begin(), kCommands.end(), rest.front()) != kCommands.end()) {
        command = rest.front();
        rest.erase(rest.begin());
    }
    // Words that are not options are the command's network, wherever they
    // stand among the options.
    std::vector<std::string> positional, options;
    {
        Options scratch;
        const auto table = flagsOf(scratch);
        // Example: "leave -log debug home" gives options [-log, debug] and positional [home]. A
        // bare "--" is dropped wherever it stands, and a lone "-" counts as positional.
        for (size_t i = 0; i < rest.size(); ++i) {
            const std::string& w = rest[i];
            if (w.size() >= 2 && w[0] == '-' && w != "--") {
                options.push_back(w);
                // The value is taken only when a word follows; a trailing "-server" goes to the
                // flag parser alone.
                if (takesValue(table, w) && i + 1 < rest.size()) options.push_back(rest[++i]);
            } else if (w != "--") {
                positional.push_back(w);
            }
        }
    }
    auto r = flags::ParseInto<Options>(options, flagsOf);
    // Any outcome other than Run is returned as the flag parser set it, with command still empty.
    if (r.outcome != ParseOutcome::Run) return r;
    r.options.command = command;
    // An empty -state value is refused rather than falling back to a default directory.
    if (r.options.stateGiven && r.options.stateDir.empty()) {
        r.outcome = ParseOutcome::Error;
        r.message = "-state must name a directory";
        return r;
    }
    // Marks r as failed and returns a copy of it.
    auto fail = [&r](std::string message) {
        r.outcome = ParseOutcome::Error;
        r.message = std::move(message);
        return r;
    };
    const bool names_network = command == "leave" || command == "down" || command == "up";
    if (names_network) {
        if (positional.size() != 1) return fail(command + " needs one network: " + command + " NETWORK");
        r.options.network = positional.front();
    } else if (!positional.empty()) {
        return fail(command.empty() ? "unknown command: " + positional.front()
                                    : command + " takes no network: " + positional.front());
    }
    if (command == "join" && (r.options.server.empty() || r.options.invite.empty())) {
        return fail("join needs -server URL and -invite CODE");
    }
    if (r.options.leave && !command.empty()) return fail("-leave belongs to the one-network form; use: leave NETWORK");
    return r;
}

}  // namespace orblat::node
