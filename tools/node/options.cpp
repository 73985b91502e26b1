#include "options.hpp"

namespace orblat::node {

namespace {

std::vector<flags::Flag> flagsOf(Options& o) {
    return {
        {"ca", "file", "extra trusted certificates (PEM) for an https server", &o.caFile},
        {"invite", "code", "invitation code, needed for the first start only", &o.invite},
        {"leave", nullptr, "leave the segment, forget the node token and exit", nullptr, &o.leave},
        {"log", "level", "log level: debug, info, warn or error", &o.logLevel},
        {"name", "string", "machine name to propose (default: the host name)", &o.name},
        {"netns", "name", "existing network namespace to move the TAP device into", &o.netns},
        {"server", "url", "server address, http://host:port or https://host", &o.server},
        {"state", "dir", "directory that keeps the node token (default /var/lib/orblat-node)", &o.stateDir},
        {"tap", "name", "name of the TAP device (default: orblat0, orblat1, ...)", &o.tap},
        {"version", nullptr, "print the version and exit", nullptr, &o.showVersion},
    };
}

}  // namespace

std::string Usage(const std::string& program) {
    Options o;
    return flags::Usage(program, flagsOf(o));
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    auto r = flags::ParseInto<Options>(args, flagsOf);
    if (r.outcome == ParseOutcome::Run && r.options.stateDir.empty()) {
        r.outcome = ParseOutcome::Error;
        r.message = "-state must name a directory";
    }
    return r;
}

}  // namespace orblat::node
