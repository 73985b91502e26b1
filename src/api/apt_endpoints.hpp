#pragma once
// The package repository under /apt/: the signing key, the signed Release
// files, the Packages indexes and the .deb files of the downloads folder.
// Public, like the downloads themselves.

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "api/apt_repository.hpp"
#include "api/guards.hpp"
#include "config/config.hpp"
#include "core/log.hpp"

namespace orblat::api {

class AptEndpoints {
public:
    struct Deps {
        const config::Config& cfg;
        const log::Logger& log;
        asio::thread_pool& pool;  // gpg and dpkg-deb run there
    };
    explicit AptEndpoints(Deps d);

    void addRoutes(http::Router& r);

private:
    Task handleKey(Exchange& ex);
    Task handleRelease(Exchange& ex);
    Task handlePackages(Exchange& ex);
    Task handlePackage(Exchange& ex);
    Task handleUnknown(Exchange& ex);
    // The current index, or an answered failure (null).
    asio::awaitable<std::shared_ptr<const AptIndex>> index(Exchange& ex);

    Deps d_;
    std::string downloads_;
    AptRepository repo_;
};

}  // namespace orblat::api
