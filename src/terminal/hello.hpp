#pragma once
// The browser's messages on the terminal socket: the first one (the login)
// and the later resizes share one form. Pure code.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orblat::terminal {

struct TermHello {
    std::string Type;
    std::string User;
    std::string Password;
    int64_t Cols = 0;
    int64_t Rows = 0;
    bool Remember = false;
    std::string Action;
};

Result<TermHello> ParseHello(std::string_view text);

struct TermSize {
    int cols = 80;
    int rows = 24;
};

// Each of cols and rows when between 1 and 1000, else the fallback's.
TermSize sizeOf(const TermHello& h, TermSize fallback = {});

// The server's only text message: {"type":"error","error":...}.
std::string noteText(std::string_view message);

}  // namespace orblat::terminal
