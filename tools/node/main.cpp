// orblat: joins this Linux machine to ORB-Lattice networks, one TAP device
// and one outgoing WebSocket to the server per network.

#include <signal.h>

#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "commands.hpp"
#include "core/log.hpp"
#include "networks.hpp"
#include "options.hpp"
#include "service.hpp"
#include "version/version.hpp"

namespace {

using namespace orblat;

// Stop signals are taken by one thread of their own, so every other thread
// (the relay links' included) runs without interruptions.
void onStopSignal(const log::Logger& logger, std::function<void()> stop) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([&logger, stops, stop = std::move(stop)] {
        int sig = 0;
        sigwait(&stops, &sig);
        logger.info("stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
        stop();
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = "orblat";
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = node::ParseOptions(args);
    if (const int status = flags::Finish(parsed, node::Usage(program)); status >= 0) return status;
    node::Options opts = parsed.options;
    if (opts.showVersion) {
        std::cout << program << " " << version::String() << std::endl;
        return 0;
    }
    // A peer that goes away mid-write is an error value, not a signal.
    ::signal(SIGPIPE, SIG_IGN);

    if (!opts.command.empty()) {
        // The commands speak for themselves; their log shows only trouble.
        const log::Logger logger(log::ParseLevel(opts.logLevel.empty() ? "warn" : opts.logLevel));
        return node::RunCommand(opts, logger, std::cout, std::cerr);
    }

    const log::Logger logger(log::ParseLevel(opts.logLevel));
    if (opts.Single()) {
        opts.stateDir = opts.StateOrDefault();
        node::Agent agent(opts, logger);
        onStopSignal(logger, [&agent] { agent.RequestStop(); });
        const Error err = opts.leave ? agent.Leave() : agent.Run();
        if (err) {
            std::cerr << "error: " << err.text() << std::endl;
            return 1;
        }
        return 0;
    }

    auto nets = node::Networks::Open(opts.StateOrDefault());
    if (!nets) {
        std::cerr << "error: " << nets.error().text() << std::endl;
        return 1;
    }
    logger.info("ORB-Lattice client starting", {{"version", std::string(version::Version())}, {"state", nets->root()}});
    node::Service service(std::move(*nets), logger);
    service.SetLargeFrames(opts.largeFrames);
    onStopSignal(logger, [&service] { service.RequestStop(); });
    if (const Error err = service.Run()) {
        std::cerr << "error: " << err.text() << std::endl;
        return 1;
    }
    return 0;
}
