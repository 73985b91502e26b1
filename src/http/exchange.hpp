#pragma once
// One request and its answer as a handler sees them. The server reads the
// request (headers and body), routes it, calls the handler and then writes
// `res` — unless the handler took the connection (a WebSocket upgrade), or
// chose a file answer.

#include <any>
#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/metrics.hpp"
#include "http/file_range_body.hpp"
#include "http/stop_signal.hpp"
#include "http/types.hpp"

namespace orblat::http {

class Exchange {
public:
    // `taken_flag`, when given, is set the moment the stream is taken, so
    // the connection's owner never touches the moved-from stream.
    Exchange(Request& req, AnyStream& stream, beast::flat_buffer& buffer, tcp::endpoint peer, bool tls,
             const StopSignal& stop, bool* taken_flag = nullptr)
        : req_(req),
          stream_(stream),
          buffer_(buffer),
          peer_(std::move(peer)),
          tls_(tls),
          stop_(stop),
          taken_flag_(taken_flag) {}

    Request& req() { return req_; }
    const Request& req() const { return req_; }
    Response& res() { return res_; }

    // The request path as routed (decoded, cleaned) and its query text.
    std::string_view path() const { return path_; }
    std::string_view query() const { return query_; }
    // A `{name}` wildcard of the matched pattern; empty when absent.
    std::string_view param(std::string_view name) const;
    // The first value of a query parameter, decoded; empty when absent.
    std::string query_value(std::string_view name) const;
    bool has_query(std::string_view name) const;

    const tcp::endpoint& peer() const { return peer_; }
    // The address and port this connection reached on the server; empty
    // (unspecified) once the stream is taken or when it cannot be read.
    tcp::endpoint local() const;
    // The connection itself is TLS (forwarding headers are not looked at here).
    bool tls() const { return tls_; }
    // The body was longer than the route allows and was not read.
    bool body_too_large() const { return body_too_large_; }

    const StopSignal& stop() const { return stop_; }
    asio::any_io_executor executor();

    // Takes the connection for an upgrade. Afterwards the server neither
    // writes `res` nor reads from the connection again. `buffer()` holds
    // bytes already read past the request (hand them to the WebSocket layer).
    AnyStream take_stream();
    bool taken() const { return taken_; }
    beast::flat_buffer& buffer() { return buffer_; }

    // A file answer (downloads): written instead of `res`.
    std::optional<bhttp::response<FileRangeBody>>& file_res() { return file_res_; }

    // Values attached by guards (the signed-in account, the node record).
    std::any& attachment() { return attachment_; }

    // Filled by the server before the handler runs.
    void set_route(std::string path, std::string query, std::map<std::string, std::string, std::less<>> params) {
        path_ = std::move(path);
        query_ = std::move(query);
        params_ = std::move(params);
    }
    void set_body_too_large(bool v) { body_too_large_ = v; }
    // Counted the moment the stream is taken: an upgraded connection answers
    // 101 then, though its handler runs for as long as the link lasts.
    void set_upgrade_counter(metrics::Counter* c) { upgrade_counter_ = c; }

private:
    Request& req_;
    Response res_;
    AnyStream& stream_;
    beast::flat_buffer& buffer_;
    tcp::endpoint peer_;
    bool tls_;
    const StopSignal& stop_;
    std::string path_;
    std::string query_;
    std::map<std::string, std::string, std::less<>> params_;
    bool body_too_large_ = false;
    bool taken_ = false;
    bool* taken_flag_ = nullptr;
    metrics::Counter* upgrade_counter_ = nullptr;
    std::optional<bhttp::response<FileRangeBody>> file_res_;
    std::any attachment_;
};

}  // namespace orblat::http
