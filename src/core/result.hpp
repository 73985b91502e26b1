#pragma once
// Result<T>: a value or an Error, the return type of every fallible operation.

#include <optional>
#include <utility>

#include "core/error.hpp"

namespace orblat {

template <class T>
class [[nodiscard]] Result {
public:
    // Only for machinery that needs a default (a coroutine's return slot);
    // it holds an error until a real result is assigned.
    Result() : err_(Error::New("no result")) {}
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

private:
    std::optional<T> value_;
    Error err_;
};

}  // namespace orblat
