// Chunks mapped straight from the system, so that one given back leaves
// midiserver's memory at once (the heap would keep it).
#include "ChunkPool.h"

#include <sys/mman.h>

namespace olmar::midi {

ChunkPool& ChunkPool::Shared() {
    static ChunkPool pool;
    return pool;
}

ChunkPool::~ChunkPool() {
    // Only chunks lying free are unmapped here; one still out with a caller stays mapped.
    for (LaneChunk* chunk : mFree) munmap(chunk, sizeof(LaneChunk));
}

LaneChunk* ChunkPool::Take() {
    LaneChunk* chunk = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mFree.empty()) {
            chunk = mFree.back();
            mFree.pop_back();
        }
    }
    // Mapped with the lock released, so the system call holds up no other thread. mMapped counts
    // free chunks too, so reuse leaves it alone.
    if (!chunk) {
        void* memory = mmap(nullptr, sizeof(LaneChunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return nullptr;
        chunk = static_cast<LaneChunk*>(memory);
        std::lock_guard<std::mutex> lock(mLock);
        ++mMapped;
    }
    // A reused chunk still carries its old link and offsets; its data stays as it was, since head
    // == tail means empty.
    chunk->next = nullptr;
    chunk->head = chunk->tail = 0;
    return chunk;
}

void ChunkPool::Give(LaneChunk* chunk) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mFree.size() < kKeep) {
            // Reserved once for all 32 pointers, so later pushes never reallocate; a 33rd free
            // chunk is unmapped below.
            if (mFree.capacity() < kKeep) mFree.reserve(kKeep);
            mFree.push_back(chunk);
            return;
        }
        --mMapped;
    }
    munmap(chunk, sizeof(LaneChunk));
}

}  // namespace olmar::midi
