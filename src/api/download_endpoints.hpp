/*
 * Declares the endpoint group for the client installers; it keeps references to the configuration
 * and a thread pool, so both must outlive the object.
 */
#pragma once
// Public endpoints for the client installers: /api/downloads, /download/...,
// /api/v1/update.

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "api/guards.hpp"
#include "config/config.hpp"

namespace orblat::api {

class DownloadEndpoints {
public:
    DownloadEndpoints(const config::Config& cfg, asio::thread_pool& pool) : cfg_(cfg), pool_(pool) {}

    void addRoutes(http::Router& r);

private:
    std::string downloadDir() const;
    Task handleListDownloads(Exchange& ex);
    Task handleDownload(Exchange& ex);
    Task handleLatestDownload(Exchange& ex);
    Task handleUpdateInfo(Exchange& ex);

    // A reference, so later changes to the shared configuration are seen here.
    const config::Config& cfg_;
    asio::thread_pool& pool_;
};

}  // namespace orblat::api
