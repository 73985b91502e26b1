#pragma once
// The relay link's WebSocket frames as the client writes and reads them
// (RFC 6455, client side, no extensions). The link frames its own messages
// so that every frame the TAP device has ready goes out in one socket write,
// and reads the server's stream in large chunks. Pure code; no I/O.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <random>
#include <utility>
#include <vector>

namespace orblat::node::wsf {

enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

inline constexpr size_t kMaxHeader = 14;  // 2 + 8 length + 4 mask
inline constexpr size_t kMaxControlPayload = 125;

// Masking keys: a fresh one for every frame, as the protocol asks of
// clients, from a generator seeded by the system.
class MaskSource {
public:
    MaskSource();
    uint32_t next();

private:
    std::mt19937 gen_;
};

// Bytes that growing leaves as they are: frames are written over them at
// once, so zeroing them first would only cost time.
template <class T>
struct NoZeroAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoZeroAllocator<U>;
    };
    NoZeroAllocator() = default;
    template <class U>
    NoZeroAllocator(const NoZeroAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using Buffer = std::vector<uint8_t, NoZeroAllocator<uint8_t>>;

// Appends one final, masked frame with payload [p, p+n).
void AppendFrame(Buffer& out, uint8_t opcode, const void* p, size_t n, uint32_t mask);

// One piece of a payload given in parts.
struct Piece {
    const void* p;
    size_t n;
};
// Appends one final, masked frame whose payload is the pieces one after
// the other.
void AppendFrame(Buffer& out, uint8_t opcode, std::initializer_list<Piece> pieces, uint32_t mask);

// Reads the server's frames from a byte stream fed in pieces of any size.
// Whole messages go to the sink; a message that arrives whole in one piece
// is handed over in place, without a copy.
class Reader {
public:
    struct Sink {
        // A whole text or binary message.
        virtual void message(uint8_t opcode, const uint8_t* p, size_t n) = 0;
        // A ping, pong or close frame.
        virtual void control(uint8_t opcode, const uint8_t* p, size_t n) = 0;

    protected:
        ~Sink() = default;
    };

    explicit Reader(size_t max_message) : max_message_(max_message) {}

    // False when the stream breaks the protocol or a message is larger than
    // the limit; closeCode() then says which (1002 or 1009).
    bool feed(const uint8_t* p, size_t n, Sink& sink);
    uint16_t closeCode() const { return close_code_; }
    // Drops what is half read (a new connection starts afresh).
    void reset();

private:
    bool fail(uint16_t code) {
        close_code_ = code;
        return false;
    }
    bool frameDone(Sink& sink);

    const size_t max_message_;
    uint16_t close_code_ = 0;
    uint8_t hdr_[kMaxHeader] = {};
    size_t hdr_len_ = 0;
    // the frame whose payload is arriving
    bool fin_ = false;
    uint8_t opcode_ = 0;
    uint64_t left_ = 0;
    // a message assembled across pieces or fragments
    uint8_t msg_opcode_ = 0;  // 0: none under way
    std::vector<uint8_t> msg_;
    uint8_t ctl_[kMaxControlPayload] = {};
    size_t ctl_len_ = 0;
};

}  // namespace orblat::node::wsf
