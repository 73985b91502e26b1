// orblat-server: the entry. Parses the command line and either prints the
// version, sets the administrator password, or runs the server.

#include <iostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/options.hpp"
#include "version/changelog.hpp"
#include "version/version.hpp"

int main(int argc, char** argv) {
    using namespace orblat;
    const std::string program = "orblat-server";
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = app::ParseOptions(args);
    if (const int status = flags::Finish(parsed, app::Usage(program)); status >= 0) return status;
    if (parsed.options.showVersion) {
        std::cout << program << " " << version::String() << std::endl;
        return 0;
    }
    // The built-in changelog is part of the build: a broken one stops at once.
    if (auto err = version::changelog::Load()) {
        std::cerr << "changelog.json: " << err.text() << std::endl;
        return 1;
    }
    if (auto err = app::run(parsed.options)) {
        std::cerr << "error: " << err.text() << std::endl;
        return 1;
    }
    return 0;
}
