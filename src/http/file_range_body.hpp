/*
 * A Beast body type that streams a stretch of an already open file descriptor. `value_type` owns
 * the descriptor through a shared pointer and records the offset and length. `writer` reads that
 * stretch with positioned reads into a 64 KiB buffer that it reuses. The body's size is the
 * stretch length, so `prepare_payload` can set Content-Length without reading the file.
 */
#pragma once
// A response body that streams one stretch of an open file (all of it, or a
// byte range) in chunks, so large downloads never sit in memory.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orblat::http {

struct FileRangeBody {
    class value_type {
    public:
        value_type() = default;
        // Takes ownership of the descriptor.
        void reset(int fd, std::uint64_t offset, std::uint64_t length) {
            // The shared pointer closes the descriptor when the last copy of the body goes. A
            // negative descriptor is never closed.
            fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
                if (*p >= 0) ::close(*p);
                delete p;
            });
            offset_ = offset;
            length_ = length;
        }
        std::uint64_t size() const { return length_; }

    private:
        friend struct FileRangeBody;
        std::shared_ptr<int> fd_;
        std::uint64_t offset_ = 0;
        std::uint64_t length_ = 0;
    };

    // Beast uses this length as the Content-Length, so it must equal the number of bytes the
    // writer will produce.
    static std::uint64_t size(const value_type& v) { return v.length_; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        // The position and the remaining count are reset from the body, so each serialisation
        // starts again at `offset_`.
        void init(boost::system::error_code& ec) {
            ec = {};
            pos_ = body_.offset_;
            remain_ = body_.length_;
            buf_.resize(64 * 1024);
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            // When nothing remains, returning none ends the body. A zero-length stretch therefore
            // writes no bytes at all.
            if (remain_ == 0) return boost::none;
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(remain_, buf_.size()));
            // `pread` leaves the descriptor's own file offset untouched, so copies of the body
            // that share it do not disturb each other.
            const ssize_t n = ::pread(*body_.fd_, buf_.data(), want, static_cast<off_t>(pos_));
            if (n <= 0) {
                // The file shrank or failed under us: the answer cannot be finished.
                ec = n < 0 ? boost::system::error_code(errno, boost::system::generic_category())
                           : boost::system::error_code(boost::asio::error::eof);
                return boost::none;
            }
            pos_ += static_cast<std::uint64_t>(n);
            remain_ -= static_cast<std::uint64_t>(n);
            // Example: length 100000 gives 65536 bytes with "more" true, then 34464 bytes with
            // "more" false. The same buffer is refilled on the next call.
            return {{const_buffers_type(buf_.data(), static_cast<size_t>(n)), remain_ > 0}};
        }

    private:
        const value_type& body_;
        std::uint64_t pos_ = 0;
        std::uint64_t remain_ = 0;
        std::vector<char> buf_;
    };
};

}  // namespace orblat::http
