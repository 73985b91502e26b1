// The connection log: one row per relay link of a node, capped per node. The
// log is informational, so failures to prune or close a row are swallowed
// rather than disturbing the link they describe.

#include "store/store.hpp"

namespace orblat::store {

boost::json::object Connection::ToJSON() const {
    boost::json::object o;
    o["id"] = ID;
    o["nodeId"] = NodeID;
    o["connectedAt"] = ConnectedAt;
    o["disconnectedAt"] = DisconnectedAt;
    o["remoteIp"] = RemoteIP;
    o["rxBytes"] = RxBytes;
    o["txBytes"] = TxBytes;
    if (!Reason.empty()) o["reason"] = Reason;
    return o;
}

Result<int64_t> Store::OpenConnection(std::string_view node_id, std::string_view remote_ip) {
    auto c = db_->lock();
    if (auto e = c.exec("INSERT INTO connections (node_id, connected_at, remote_ip) VALUES (?, ?, ?)",
                        {node_id, now(), remote_ip})) {
        return e;
    }
    const int64_t id = c.lastInsertId();
    (void)c.exec(
        "DELETE FROM connections WHERE node_id = ? AND id NOT IN "
        "(SELECT id FROM connections WHERE node_id = ? ORDER BY connected_at DESC, id DESC LIMIT ?)",
        {node_id, node_id, kConnectionsPerNode});
    return id;
}

void Store::CloseConnection(int64_t id, int64_t rx_bytes, int64_t tx_bytes, std::string_view reason) {
    if (id == 0) return;
    auto c = db_->lock();
    (void)c.exec("UPDATE connections SET disconnected_at = ?, rx_bytes = ?, tx_bytes = ?, reason = ? WHERE id = ?",
                 {now(), rx_bytes, tx_bytes, reason, id});
}

Error Store::CloseDanglingConnections(std::string_view reason) {
    // The node's last sign of life is the best guess at when a link cut by a
    // crash ended; never before the link began.
    auto c = db_->lock();
    return c.exec(
        "UPDATE connections SET reason = ?, disconnected_at = max(connected_at, "
        "coalesce((SELECT last_seen FROM nodes WHERE nodes.id = connections.node_id), 0)) "
        "WHERE disconnected_at = 0",
        {reason});
}

Result<std::vector<Connection>> Store::ListConnections(std::string_view node_id, int limit) {
    if (limit < 1 || limit > kConnectionsPerNode) limit = kConnectionsPerNode;
    std::vector<Connection> out;
    auto c = db_->lock();
    const Error e = c.query(
        "SELECT id, node_id, connected_at, disconnected_at, remote_ip, rx_bytes, tx_bytes, reason "
        "FROM connections WHERE node_id = ? ORDER BY connected_at DESC, id DESC LIMIT ?",
        {node_id, limit}, [&](const Row& r) {
            Connection x;
            x.ID = r.int64(0);
            x.NodeID = r.text(1);
            x.ConnectedAt = r.int64(2);
            x.DisconnectedAt = r.int64(3);
            x.RemoteIP = r.text(4);
            x.RxBytes = r.int64(5);
            x.TxBytes = r.int64(6);
            x.Reason = r.text(7);
            out.push_back(std::move(x));
            return Error{};
        });
    if (e) return e;
    return out;
}

}  // namespace orblat::store
