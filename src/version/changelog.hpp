#pragma once
// The release notes built into the program (changelog.json), for the server
// and for the client, in several languages. The built-in file is parsed once,
// on first use; it is constant afterwards and safe to read from any thread.

#include <boost/json.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::version::changelog {

struct Entry {
    std::string version;  // a version, or a range "a – b"
    std::string date;     // year-month-day; may be empty
    std::map<std::string, std::vector<std::string>> notes;  // language code -> paragraphs
};

struct History {
    std::vector<Entry> server;  // newest first
    std::vector<Entry> client;  // newest first
};

Result<History> Parse(std::string_view text);

// {"client": [Line…], "server": [Line…]} in `lang`, falling back to English;
// each Line is {"version", "date" (left out when empty), "notes" (null when
// there are none), "translated"}.
boost::json::object For(const History& history, std::string_view lang);

// The built-in file's text.
std::string_view Text();
// Parses the built-in file; "changelog.json: …" when it does not parse, which
// is a defect of the build: the program stops on it before anything else.
Error Load();
// For() over the built-in file; empty lists if it failed to load.
boost::json::object For(std::string_view lang);

}  // namespace orblat::version::changelog
