#pragma once
// How every handler reads a JSON body and writes an answer: the common error
// shape {"error": "..."} (plus "code" where the console reacts), JSON with
// HTML-safe escapes, and the standard answer to a store error.

#include <boost/json/value.hpp>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "core/error.hpp"
#include "http/exchange.hpp"

namespace orblat::api {

namespace bj = boost::json;
using http::Exchange;
using http::bhttp::status;

inline constexpr size_t kJSONBodyLimit = 1 << 20;  // 1 MiB

void writeJSON(Exchange& ex, status st, const bj::value& v);
void httpError(Exchange& ex, status st, std::string_view message);
// The error body with a "code" the console translates ("throttled", "login.wrong", ...).
void httpErrorCode(Exchange& ex, status st, std::string_view message, std::string_view code);
// 204 without a body.
void writeNoContent(Exchange& ex);
// A plain-text answer: the text and a newline.
void writeText(Exchange& ex, status st, std::string_view text);

// The store's not-found → 404 "not found"; any other store error → 400 with its own text.
void respondStoreError(Exchange& ex, const Error& err, const Error& not_found);

// Decodes the body as one JSON value (whatever follows it is not read) and
// hands it to `decode`. Any failure — empty, too large, bad syntax, a decode
// error — answers 400 "the request body is not valid JSON" and gives false.
bool readJSON(Exchange& ex, const std::function<Error(const bj::value&)>& decode);

// A decoder for readJSON: the named text fields of a JSON object body; any
// other shape is a decode error.
std::function<Error(const bj::value&)> textFields(std::initializer_list<std::pair<std::string_view, std::string*>> f);

}  // namespace orblat::api
