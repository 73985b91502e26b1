#pragma once
// The command line: single-dash options, "-name value" or "-name=value"
// (a double dash is accepted too), parsing stops at the first non-option.

#include <string>
#include <vector>

namespace orblat::app {

struct Options {
    std::string configPath = "config.json";
    std::string addr;
    std::string tlsAddr;
    std::string logLevel;
    std::string setPassword;
    bool setPasswordGiven = false;
    bool showVersion = false;
};

enum class ParseOutcome { Run, Help, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Run;
    Options options;
    std::string message;  // the problem, for ParseOutcome::Error
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace orblat::app
