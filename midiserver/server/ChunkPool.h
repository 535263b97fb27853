// The chunks that senders' waiting messages are kept in (Lane.h): 64 KiB
// each, mapped from the system as they are needed and given back to it
// once more than kKeep lie free, so that midiserver's memory follows what
// waits rather than the most that ever waited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace olmar::midi {

struct LaneChunk {
    static constexpr size_t kSize = 64 << 10;
    LaneChunk* next;
    uint32_t head, tail;  // [head, tail) of data holds records
    uint8_t data[kSize - 16];
};
static_assert(sizeof(LaneChunk) == LaneChunk::kSize);

class ChunkPool {
public:
    // Chunks kept free for the next burst (2 MiB); the rest go back.
    static constexpr size_t kKeep = 32;

    static ChunkPool& Shared();
    ~ChunkPool();
    // A chunk with nothing in it; null when the system has no memory left.
    LaneChunk* Take();
    void Give(LaneChunk* chunk);
    size_t mapped() const { return mMapped; }

private:
    // Taken only when a lane needs a chunk or frees one (every 64 KiB of
    // what waits), never on a send that goes straight to the driver.
    std::mutex mLock;
    std::vector<LaneChunk*> mFree;
    size_t mMapped = 0;
};

}  // namespace olmar::midi
