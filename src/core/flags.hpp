#pragma once
// Command lines in the single-dash style: "-name value" or "-name=value", a
// double dash accepted too; parsing stops at the first word that is not an
// option. A switch takes no value, or "=true"/"=false" in their usual forms.

#include <string>
#include <vector>

namespace orblat::flags {

struct Flag {
    const char* name;
    const char* arg;  // the value's name in the usage; nullptr for a switch
    const char* help;
    std::string* text = nullptr;  // where an option's value goes
    bool* toggle = nullptr;       // where a switch goes
    bool* given = nullptr;        // set when the option appears at all
};

enum class Outcome { Run, Help, Error };

struct Parsed {
    Outcome outcome = Outcome::Run;
    std::string message;  // the problem, for Outcome::Error
};

// A program's parsed command line: the outcome and its options.
template <class Options>
struct ParseResult : Parsed {
    Options options;
};

// Parses into a fresh Options, through the table that flagsOf binds to it.
template <class Options, class FlagsOf>
ParseResult<Options> ParseInto(const std::vector<std::string>& args, FlagsOf flagsOf);

Parsed Parse(const std::vector<std::string>& args, const std::vector<Flag>& flags);
std::string Usage(const std::string& program, const std::vector<Flag>& flags);

// What main() does with a parse that is not Run: help on stderr and status
// 0, or the problem and the usage on stderr and status 2. -1: go on.
int Finish(const Parsed& parsed, const std::string& usage);

template <class Options, class FlagsOf>
ParseResult<Options> ParseInto(const std::vector<std::string>& args, FlagsOf flagsOf) {
    ParseResult<Options> r;
    static_cast<Parsed&>(r) = Parse(args, flagsOf(r.options));
    return r;
}

}  // namespace orblat::flags
