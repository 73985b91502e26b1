#include "relay/out_msg.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace orblat::relay {

// Buffers of four sizes are recycled: a per-thread cache in front of one
// shared stock. Frames are made on the thread reading the sender and freed
// on the threads writing to the receivers, so the caches hand surplus to the
// stock in batches and refill from it in batches; the lock is taken once per
// batch, not per frame. Both levels are capped, so a burst does not keep its
// memory for ever.
struct MsgPool {
    static constexpr int kClasses = 4;
    static constexpr uint8_t kHeap = 0xFF;
    // Whole allocation sizes (record, headroom and payload). 2048 holds any
    // Ethernet frame of a standard MTU.
    static constexpr size_t kSize[kClasses] = {256, 2048, 16384, 131072};
    static constexpr size_t kThreadCap[kClasses] = {128, 128, 16, 4};
    static constexpr size_t kSharedCap[kClasses] = {1024, 1024, 32, 8};
    static constexpr size_t kBatch[kClasses] = {64, 64, 8, 2};

    struct Shared {
        std::mutex mu;  // guards stock
        std::vector<OutMsg*> stock[kClasses];
    };
    // Never destroyed: threads may return buffers while the process exits.
    static Shared& shared() {
        static Shared* s = new Shared;
        return *s;
    }

    struct Cache {
        std::vector<OutMsg*> free[kClasses];
        ~Cache() {
            for (int c = 0; c < kClasses; ++c) {
                giveBack(c, free[c], free[c].size());
            }
        }
    };
    static Cache& cache() {
        thread_local Cache c;
        return c;
    }

    // Moves the last n buffers of v to the shared stock, deleting what does not fit.
    static void giveBack(int cls, std::vector<OutMsg*>& v, size_t n) {
        auto& s = shared();
        std::vector<OutMsg*> excess;
        {
            std::lock_guard lock(s.mu);
            auto& st = s.stock[cls];
            while (n > 0) {
                OutMsg* m = v.back();
                v.pop_back();
                --n;
                if (st.size() < kSharedCap[cls]) {
                    st.push_back(m);
                } else {
                    excess.push_back(m);
                }
            }
        }
        for (OutMsg* m : excess) destroy(m);
    }

    static int classFor(size_t total) {
        for (int c = 0; c < kClasses; ++c) {
            if (total <= kSize[c]) return c;
        }
        return -1;
    }

    static OutMsg* make(size_t payload) {
        const size_t total = sizeof(OutMsg) + OutMsg::kHeadroom + payload;
        const int cls = classFor(total);
        if (cls < 0) {
            void* mem = ::operator new(total);
            return new (mem) OutMsg(static_cast<uint32_t>(payload), kHeap);
        }
        auto& mine = cache().free[cls];
        if (mine.empty()) {
            auto& s = shared();
            std::lock_guard lock(s.mu);
            auto& st = s.stock[cls];
            for (size_t i = 0; i < kBatch[cls] && !st.empty(); ++i) {
                mine.push_back(st.back());
                st.pop_back();
            }
        }
        const auto cap = static_cast<uint32_t>(kSize[cls] - sizeof(OutMsg) - OutMsg::kHeadroom);
        if (!mine.empty()) {
            OutMsg* m = mine.back();
            mine.pop_back();
            return new (m) OutMsg(cap, static_cast<uint8_t>(cls));
        }
        void* mem = ::operator new(kSize[cls]);
        return new (mem) OutMsg(cap, static_cast<uint8_t>(cls));
    }

    static void destroy(OutMsg* m) {
        m->~OutMsg();
        ::operator delete(static_cast<void*>(m));
    }

    static void release(OutMsg* m) {
        const uint8_t cls = m->cls_;
        if (cls == kHeap) {
            destroy(m);
            return;
        }
        m->~OutMsg();
        auto& mine = cache().free[cls];
        mine.push_back(m);
        if (mine.size() > kThreadCap[cls]) giveBack(cls, mine, kBatch[cls]);
    }
};

OutMsgPtr OutMsg::Make(size_t payload) {
    OutMsg* m = MsgPool::make(payload);
    m->size_ = static_cast<uint32_t>(payload);
    return OutMsgPtr(m);
}

OutMsgPtr OutMsg::Make(uint8_t opcode, std::string_view payload) {
    auto m = Make(payload.size());
    if (!payload.empty()) std::memcpy(m->payload(), payload.data(), payload.size());
    m->seal(opcode);
    return m;
}

OutMsgPtr OutMsg::Grow(const OutMsg& old, size_t keep, size_t payload) {
    auto m = Make(payload);
    if (keep) std::memcpy(m->payload(), old.payload(), keep);
    return m;
}

void OutMsg::seal(uint8_t opcode) {
    opcode_ = opcode;
    uint8_t hdr[ws::kMaxServerHeader];
    hdr_ = static_cast<uint8_t>(ws::writeServerHeader(hdr, opcode, size_));
    std::memcpy(payload() - hdr_, hdr, hdr_);
}

void OutMsg::unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) MsgPool::release(this);
}

}  // namespace orblat::relay
