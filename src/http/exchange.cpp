/*
 * Implements the handler-facing lookups of an Exchange and the hand-over of its connection for
 * upgrades. Route wildcards come from the map that the server fills before the handler runs. Query
 * lookups parse the raw query text again on every call, decoding each pair as they go.
 */
#include "http/exchange.hpp"

#include "core/strings.hpp"
#include "http/router.hpp"

namespace orblat::http {

std::string_view Exchange::param(std::string_view name) const {
    auto it = params_.find(name);
    return it == params_.end() ? std::string_view{} : std::string_view(it->second);
}

namespace {
// Walks "a=1&b=2" and calls f(key, value) with decoded texts until f returns true.
template <class F>
void each_query(std::string_view q, F f) {
    // Empty pieces, as in "a=1&&b=2", are skipped. A piece without "=" counts as a key with the
    // empty value.
    for (auto part : str::split(q, '&')) {
        if (part.empty()) continue;
        const auto eq = part.find('=');
        // Keys and values are decoded in query mode, so "+" becomes a space: "q=a+b" yields the
        // value "a b".
        auto k = Unescape(part.substr(0, eq), true);
        auto v = Unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!k || !v) continue;  // a malformed pair is skipped, like an absent one
        if (f(*k, *v)) return;
    }
}
}  // namespace

std::string Exchange::query_value(std::string_view name) const {
    std::string out;
    // The first matching pair wins: for "x=1&x=2" the result is "1".
    each_query(query_, [&](const std::string& k, const std::string& v) {
        if (k != name) return false;
        out = v;
        return true;
    });
    return out;
}

bool Exchange::has_query(std::string_view name) const {
    bool found = false;
    // The search stops at the first pair whose key equals `name`, leaving `found` true.
    each_query(query_, [&](const std::string& k, const std::string&) { return found = (k == name); });
    return found;
}

asio::any_io_executor Exchange::executor() {
    return std::visit([](auto& s) -> asio::any_io_executor { return s.get_executor(); }, stream_);
}

tcp::endpoint Exchange::local() const {
    // After take_stream the variant holds a moved-from stream, so the socket is not asked.
    if (taken_) return {};
    boost::system::error_code ec;
    auto ep = std::visit(
        [&ec](const auto& s) -> tcp::endpoint { return beast::get_lowest_layer(s).socket().local_endpoint(ec); },
        stream_);
    return ec ? tcp::endpoint{} : ep;
}

// Both flags are set before the move, so the connection's owner sees the stream as gone even while
// the handler still runs on it. The upgrade counter is counted here, once per taken stream.
AnyStream Exchange::take_stream() {
    taken_ = true;
    if (taken_flag_) *taken_flag_ = true;
    if (upgrade_counter_) upgrade_counter_->add();
    return std::visit([](auto& s) -> AnyStream { return AnyStream(std::move(s)); }, stream_);
}

}  // namespace orblat::http
