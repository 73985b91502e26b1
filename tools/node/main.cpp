// orblat-node: joins this Linux machine to an ORB-Lattice segment through a
// TAP device and one outgoing WebSocket to the server.

#include <signal.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "core/log.hpp"
#include "options.hpp"
#include "version/version.hpp"

int main(int argc, char** argv) {
    using namespace orblat;
    const std::string program = "orblat-node";
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = node::ParseOptions(args);
    if (const int status = flags::Finish(parsed, node::Usage(program)); status >= 0) return status;
    if (parsed.options.showVersion) {
        std::cout << program << " " << version::String() << std::endl;
        return 0;
    }

    // Stop signals are taken by one thread of their own, so every other
    // thread (the relay link's included) runs without interruptions.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A peer that goes away mid-write is an error value, not a signal.
    ::signal(SIGPIPE, SIG_IGN);

    const log::Logger logger(log::ParseLevel(parsed.options.logLevel));
    node::Agent agent(parsed.options, logger);
    std::thread([&agent, &logger, stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        logger.info("stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
        agent.RequestStop();
    }).detach();

    const Error err = parsed.options.leave ? agent.Leave() : agent.Run();
    if (err) {
        std::cerr << "error: " << err.text() << std::endl;
        return 1;
    }
    return 0;
}
