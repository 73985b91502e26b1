#include "app/options.hpp"

namespace orblat::app {

namespace {

std::vector<flags::Flag> flagsOf(Options& o) {
    return {
        {"addr", "string", "override web.addr, the plain HTTP listener", &o.addr},
        {"config", "string", "path to the configuration file", &o.configPath},
        {"log", "string", "log level: debug, info, warn or error", &o.logLevel},
        {"set-password", "string", "set the administrator password and exit", &o.setPassword, nullptr,
         &o.setPasswordGiven},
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
