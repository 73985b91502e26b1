#pragma once
// The endpoints a node calls for its own membership (/api/v1/enroll, config,
// adapter, leave, stream).

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

#include "api/counts.hpp"
#include "api/guards.hpp"
#include "api/limiter.hpp"
#include "core/log.hpp"

namespace orblat::store { class Store; }
namespace orblat::proto { struct EnrollRequest; struct PeerInfo; }
namespace orblat::relay { class Hub; }
namespace orblat::notify { class Notifier; }

namespace orblat::api {

class NodeEndpoints {
public:
    struct Deps {
        store::Store* store;
        relay::Hub* hub;
        notify::Notifier* notifier;  // may be null (tests)
        const log::Logger& log;
        asio::thread_pool& pool;
        Limiter& enrolls;
        ApiCounts& counts;
    };
    explicit NodeEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleEnroll(Exchange& ex);
    Task rejoin(Exchange& ex, const proto::EnrollRequest& req, const std::string& from);
    Task handleNodeConfig(Exchange& ex, const store::Node& node);
    Task handleNodeAdapter(Exchange& ex, const store::Node& node);
    Task handleNodeLeave(Exchange& ex, const store::Node& node);
    Task handleRelay(Exchange& ex, const store::Node& node);
    // Blocking: the approved members of a segment other than `own_id`, with presence.
    std::vector<proto::PeerInfo> peersOf(const std::string& segment_id, const std::string& own_id);

    Deps d_;
};

}  // namespace orblat::api
