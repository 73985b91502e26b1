#pragma once
// The process logger: one key=value text line per record on standard output,
// "time=… level=… msg=…" then the caller's attributes in the caller's order.
// Thread-safe; each line goes out in one write so lines never interleave.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"

namespace orblat::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute; the value is kept as text, already in its printed form.
struct Attr {
    std::string key;
    std::string value;

    Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
    Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
    Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
    Attr(std::string_view k, const Error& e) : key(k), value(e ? e.text() : "<nil>") {}
    Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
    template <class N, class = std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>>>
    Attr(std::string_view k, N n) : key(k), value(format_number(n)) {}

private:
    template <class N>
    static std::string format_number(N n) {
        if constexpr (std::is_floating_point_v<N>) {
            return format_double(static_cast<double>(n));
        } else {
            return std::to_string(n);
        }
    }
    static std::string format_double(double d);
};

class Logger {
public:
    explicit Logger(Level level = Level::Info, int fd = 1) : level_(level), fd_(fd) {}

    bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level_); }
    Level level() const { return level_; }

    void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { write(Level::Debug, msg, attrs); }
    void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { write(Level::Info, msg, attrs); }
    void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { write(Level::Warn, msg, attrs); }
    void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { write(Level::Error, msg, attrs); }

    void write(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const;

private:
    Level level_;
    int fd_;
    mutable std::mutex mu_;  // guards writes to fd_
};

// Level from its name: "debug", "warn"/"warning", "error"; anything else is info.
Level ParseLevel(std::string_view name);

// A record's value as the text form prints it: quoted when empty or when it
// holds blanks, quotes, "=" or characters that do not print.
std::string FormatValue(std::string_view v);

// Local time in RFC 3339 with milliseconds, as the log's time= field.
std::string NowStamp();

}  // namespace orblat::log
