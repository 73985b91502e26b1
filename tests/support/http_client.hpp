#pragma once
// A small blocking HTTP client for tests: one request per connection over loopback.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orblat::testing {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

HttpResponse Fetch(unsigned short port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string& body = {}, const std::string& host = "127.0.0.1");

}  // namespace orblat::testing
