// The SSH host key each machine showed at its first successful terminal
// login, kept in a table of its own so the machine's row and its migrations
// stay as they are. The row goes with the machine (ON DELETE CASCADE).

#include "store/store.hpp"

namespace orblat::store {

Result<std::string> Store::NodeHostKey(std::string_view node_id) {
    auto c = db_->lock();
    std::string fingerprint;
    auto e = c.one("SELECT fingerprint FROM node_host_keys WHERE node_id = ?", {node_id}, [&](const Row& r) {
        fingerprint = r.text(0);
        return Error{};
    });
    if (e && !e.is(ErrNotFound())) return e;
    return fingerprint;
}

Error Store::PinNodeHostKey(std::string_view node_id, std::string_view fingerprint) {
    auto c = db_->lock();
    return c.exec(
        "INSERT INTO node_host_keys (node_id, fingerprint, pinned_at) VALUES (?, ?, ?) "
        "ON CONFLICT(node_id) DO NOTHING",
        {node_id, fingerprint, now()});
}

Result<bool> Store::ClearNodeHostKey(std::string_view node_id) {
    auto c = db_->lock();
    auto n = c.change("DELETE FROM node_host_keys WHERE node_id = ?", {node_id});
    if (!n) return n.error();
    return *n > 0;
}

}  // namespace orblat::store
