// Stand-in internal: a table from object references to one word each, read
// without a lock. References are small numbers handed out in order, so the
// table is two levels of arrays: a fixed top level of chunk pointers and
// chunks made when the first reference in them is stored. Chunks are never
// freed or moved, so a reader that loaded a chunk pointer can use it for
// good. Stores come from one writer at a time (the caller's lock); loads come
// from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace olmar::midi {

template <typename T>
class RefTable {
public:
    static constexpr size_t kChunkBits = 12;
    static constexpr size_t kChunkSize = size_t(1) << kChunkBits;
    static constexpr size_t kChunks = 4096;  // 16 million references
    static constexpr size_t kCapacity = kChunkSize * kChunks;

    RefTable() {
        for (auto& chunk : mChunks) chunk.store(nullptr, std::memory_order_relaxed);
    }
    ~RefTable() {
        for (auto& chunk : mChunks) delete[] chunk.load(std::memory_order_relaxed);
    }
    RefTable(const RefTable&) = delete;
    RefTable& operator=(const RefTable&) = delete;

    // T{} for a reference never stored (or beyond the table).
    T Load(uint64_t ref) const {
        if (ref >= kCapacity) return T{};
        const std::atomic<T>* chunk = mChunks[ref >> kChunkBits].load(std::memory_order_acquire);
        return chunk ? chunk[ref & (kChunkSize - 1)].load(std::memory_order_acquire) : T{};
    }

    // False when the reference lies beyond the table.
    bool Store(uint64_t ref, T value) {
        if (ref >= kCapacity) return false;
        std::atomic<T>* chunk = mChunks[ref >> kChunkBits].load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = new std::atomic<T>[kChunkSize];
            for (size_t i = 0; i < kChunkSize; ++i) chunk[i].store(T{}, std::memory_order_relaxed);
            mChunks[ref >> kChunkBits].store(chunk, std::memory_order_release);
        }
        chunk[ref & (kChunkSize - 1)].store(value, std::memory_order_release);
        return true;
    }

    // Adds to the word of a reference; false when no reference of its chunk
    // was ever stored. One never stored in a chunk that exists holds T{} and
    // takes the delta like any other.
    bool Add(uint64_t ref, T delta) {
        if (ref >= kCapacity) return false;
        std::atomic<T>* chunk = mChunks[ref >> kChunkBits].load(std::memory_order_acquire);
        if (!chunk) return false;
        chunk[ref & (kChunkSize - 1)].fetch_add(delta, std::memory_order_relaxed);
        return true;
    }

private:
    std::atomic<std::atomic<T>*> mChunks[kChunks];
};

}  // namespace olmar::midi
