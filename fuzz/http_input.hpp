#pragma once
// Reads fuzz input as the HTTP server would: a request head (and body)
// through Beast's parser with the server's header limit. Inputs the parser
// refuses never reach a handler, so they end the run early.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/beast/http/parser.hpp>

#include "http/types.hpp"

namespace orblat::fuzz {

inline std::optional<http::Request> ParseRequest(const uint8_t* data, size_t size) {
    namespace bhttp = boost::beast::http;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(64 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    return parser.release();
}

}  // namespace orblat::fuzz
