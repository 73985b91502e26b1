#pragma once
// Errors are values. An Error carries its full text and the identity of the
// error it was first made from, so a caller can ask "is this the store's
// not-found?" after any number of wraps without parsing text.

#include <memory>
#include <string>
#include <string_view>

namespace orblat {

class Error {
public:
    Error() = default;  // no error

    // A new error with its own identity.
    static Error New(std::string text);

    explicit operator bool() const { return text_ != nullptr; }
    bool ok() const { return text_ == nullptr; }

    // The whole message; empty when there is no error.
    const std::string& text() const;

    // "context: text", keeping this error's identity. Wrapping no error gives
    // no error, so `return err.wrap("x")` is safe on the success path.
    Error wrap(std::string_view context) const;

    // True when this error was made from `target` (by wrapping or as itself).
    bool is(const Error& target) const { return root_ && root_ == target.root_; }

private:
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const std::string> root_;
};

// Go-style %q: the text in double quotes with backslash escapes.
std::string quote(std::string_view s);

}  // namespace orblat
