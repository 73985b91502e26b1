#pragma once
// The byte stream under one relay link, plain TCP or TLS. A link's reader and
// writer use it from the link's strand only.
//
// Plain TCP goes to the kernel directly in non-blocking mode: the reader asks
// for what is there and waits for readiness only when nothing is, so an idle
// link holds no read buffer; the writer hands the kernel many queued frames
// in one sendmsg. TLS reads and writes through the TLS stream as usual.

#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "http/types.hpp"

namespace orblat::relay {

namespace asio = boost::asio;
using boost::system::error_code;

class Transport {
public:
    virtual ~Transport() = default;

    // True when readNow/waitReadable serve (plain TCP); false when reads
    // must await readSome into a buffer the link keeps (TLS).
    virtual bool readsWithoutWaiting() const = 0;
    // Reads what is available without waiting; would_block when nothing is.
    virtual size_t readNow(uint8_t* p, size_t n, error_code& ec) = 0;
    virtual asio::awaitable<error_code> waitReadable() = 0;
    virtual asio::awaitable<std::pair<error_code, size_t>> readSome(uint8_t* p, size_t n) = 0;

    // Writes every byte of the buffers; may change the iovecs as it goes.
    virtual asio::awaitable<error_code> writeAll(std::span<iovec> bufs) = 0;

    // Sends FIN: nothing more will be written.
    virtual void shutdownSend() = 0;
    // Ends pending and later reads and writes with an error, without
    // releasing the descriptor (its number cannot be reused underneath us).
    virtual void abort() = 0;
    // Releases the connection; the last call.
    virtual void close() = 0;

    virtual http::tcp::endpoint peer() const = 0;
};

std::unique_ptr<Transport> MakeTransport(http::AnyStream stream);

}  // namespace orblat::relay
