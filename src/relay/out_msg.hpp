#pragma once
// One message on its way to nodes: an immutable, reference-counted buffer
// holding a complete server WebSocket frame (header and payload). A flooded
// frame is one OutMsg shared by every receiver's queue; the last reference
// returns the buffer to a pool of size classes, so forwarding allocates
// nothing in steady state.
//
// Layout: [OutMsg][headroom of kMaxServerHeader bytes][payload]. The payload
// is written first (the reader unmasks straight into it), then seal() puts
// the header right in front of it, so the frame is contiguous.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "relay/websocket.hpp"

namespace orblat::relay {

class OutMsgPtr;

class OutMsg {
public:
    static constexpr size_t kHeadroom = ws::kMaxServerHeader;

    // A buffer with room for `payload` bytes, not yet sealed, uninitialised.
    static OutMsgPtr Make(size_t payload);
    // A sealed message holding a copy of `payload`.
    static OutMsgPtr Make(uint8_t opcode, std::string_view payload);
    // A bigger buffer with the first `keep` payload bytes of `old` (assembling
    // a fragmented message).
    static OutMsgPtr Grow(const OutMsg& old, size_t keep, size_t payload);

    uint8_t* payload() { return data() + kHeadroom; }
    const uint8_t* payload() const { return data() + kHeadroom; }
    size_t payloadSize() const { return size_; }
    size_t capacity() const { return cap_; }
    // Shortens the payload (before seal).
    void setSize(size_t n) { size_ = static_cast<uint32_t>(n); }

    void seal(uint8_t opcode);
    uint8_t opcode() const { return opcode_; }
    const uint8_t* wire() const { return payload() - hdr_; }
    size_t wireSize() const { return hdr_ + size_; }

    OutMsg(const OutMsg&) = delete;
    OutMsg& operator=(const OutMsg&) = delete;

private:
    friend class OutMsgPtr;
    friend struct MsgPool;
    OutMsg(uint32_t cap, uint8_t cls) : cap_(cap), cls_(cls) {}
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void unref();

    std::atomic<uint32_t> refs_{1};
    uint32_t cap_;
    uint32_t size_ = 0;
    uint8_t hdr_ = 0;
    uint8_t opcode_ = 0;
    uint8_t cls_;  // pool size class; kHeap when allocated on its own
};

// Intrusive owning handle; copies share the buffer.
class OutMsgPtr {
public:
    OutMsgPtr() = default;
    explicit OutMsgPtr(OutMsg* m) : m_(m) {}  // adopts one reference
    OutMsgPtr(const OutMsgPtr& o) : m_(o.m_) {
        if (m_) m_->ref();
    }
    OutMsgPtr(OutMsgPtr&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    OutMsgPtr& operator=(OutMsgPtr o) noexcept {
        std::swap(m_, o.m_);
        return *this;
    }
    ~OutMsgPtr() {
        if (m_) m_->unref();
    }
    OutMsg* get() const { return m_; }
    OutMsg* operator->() const { return m_; }
    OutMsg& operator*() const { return *m_; }
    explicit operator bool() const { return m_ != nullptr; }
    void reset() { OutMsgPtr().swap(*this); }
    void swap(OutMsgPtr& o) noexcept { std::swap(m_, o.m_); }

private:
    OutMsg* m_ = nullptr;
};

}  // namespace orblat::relay
