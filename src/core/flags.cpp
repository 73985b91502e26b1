/*
 * Turns a command line into values through a table of Flag entries that point at the caller's
 * storage. Parse walks the words and writes each value where its entry points, and Usage prints
 * the same table. Finish turns a Help or Error outcome into output and an exit status for main.
 */
#include "core/flags.hpp"

#include <iostream>

namespace orblat::flags {

namespace {

// Accepts only the six spellings of each truth value listed. Any other text, such as "yes" or an
// empty value, leaves out untouched and reports false.
bool parseBool(const std::string& v, bool& out) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        out = true;
        return true;
    }
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

std::string Usage(const std::string& program, const std::vector<Flag>& flags) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& f : flags) {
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

Parsed Parse(const std::vector<std::string>& args, const std::vector<Flag>& flags) {
    Parsed r;
    auto fail = [&r](std::string message) {
        r.outcome = Outcome::Error;
        r.message = std::move(message);
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" or any word not starting with a dash ends the options, and the words after it
        // are not read.
        if (a.size() < 2 || a[0] != '-') break;
        if (a == "--") break;
        // One or two leading dashes are dropped, so "---x" leaves "-x" and is rejected below, as
        // is "-=v".
        const std::string body = a.substr(a[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
        std::string name = body, value;
        bool has_value = false;
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            has_value = true;
        }
        if (name == "h" || name == "help") {
            r.outcome = Outcome::Help;
            return r;
        }
        const Flag* flag = nullptr;
        // There is no break, so when the table holds one name twice the last entry wins.
        for (const auto& f : flags) {
            if (name == f.name) flag = &f;
        }
        if (!flag) return fail("flag provided but not defined: -" + name);
        if (flag->toggle) {
            if (!has_value) {
                *flag->toggle = true;
            } else if (!parseBool(value, *flag->toggle)) {
                return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
            }
        } else {
            // An option without "=" takes the next word whatever it looks like, so "-o -v" sets o
            // to "-v".
            if (!has_value) {
                if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
                value = args[++i];
            }
            if (flag->text) *flag->text = value;
        }
        if (flag->given) *flag->given = true;
    }
    return r;
}

int Finish(const Parsed& parsed, const std::string& usage) {
    switch (parsed.outcome) {
        case Outcome::Help:
            std::cerr << usage;
            return 0;
        case Outcome::Error:
            std::cerr << parsed.message << "\n" << usage;
            return 2;
        case Outcome::Run:
            break;
    }
    return -1;
}

}  // namespace orblat::flags
