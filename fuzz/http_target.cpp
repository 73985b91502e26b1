// What the HTTP layer reads from a request before any handler runs: the
// target split into path and query, the path's clean form and decoding, the
// route lookup, and the "Range" header of file answers. Input: a raw
// request as a client sends it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/router.hpp"
#include "http/static_files.hpp"
#include "http_input.hpp"

namespace http = orblat::http;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

boost::asio::awaitable<void> nothing(http::Exchange&) { co_return; }

const http::Router& router() {
    static const http::Router r = [] {
        http::Router t;
        for (const char* p : {"GET /", "/static/", "GET /api/segments/{id}", "POST /api/segments/{id}/invites",
                              "DELETE /api/nodes/{id}", "GET /api/nodes/{id}/files/"}) {
            t.add(p, nothing);
        }
        return t;
    }();
    return r;
}

void checkRange(const http::Request& req, uint64_t size) {
    const auto r = http::RequestedRange(req, size, "\"v1\"");
    if (r.kind == http::ByteRange::Part) check(r.start <= r.end && r.end < size);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto req = orblat::fuzz::ParseRequest(data, size);
    if (!req) return 0;
    std::string path, query;
    http::SplitTarget(req->target(), path, query);
    const std::string clean = http::CleanPath(path);
    check(!clean.empty() && clean[0] == '/');
    check(http::CleanPath(clean) == clean);
    (void)http::Unescape(path, false);
    (void)http::Unescape(query, true);
    (void)router().match(req->method_string(), clean);
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) checkRange(*req, n);
    return 0;
}
