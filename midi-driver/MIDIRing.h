// The rules of the shared MIDI rings, written once for both directions.
//
// Each ring has one producer and one consumer on opposite sides of the
// kernel boundary. The producer writes slots, then publishes them with one
// release store of its index; the consumer loads that index with acquire
// before it reads the slots it covers. Each side stores only its own index.
// An index read from the block is the other side's word and is never used to
// address a slot unless it is below kRingSlots.
#pragma once

#include "KernelInterface.h"

#include <cstdint>

namespace Kestrane {

static_assert((kRingSlots & (kRingSlots - 1)) == 0, "index arithmetic masks by the slot count");

// 1023 becomes 0.
constexpr uint32_t RingAdvance(uint32_t index) { return (index + 1) & (kRingSlots - 1); }

// Bytes between the indices; equal indices mean empty, so at most 1023.
constexpr uint32_t RingPending(uint32_t writeIndex, uint32_t readIndex) {
    return (writeIndex - readIndex) & (kRingSlots - 1);
}

// Slots the producer may still fill without passing the consumer.
constexpr uint32_t RingFree(uint32_t writeIndex, uint32_t readIndex) {
    return kRingSlots - 1 - RingPending(writeIndex, readIndex);
}

constexpr bool RingIndexValid(uint32_t index) { return index < kRingSlots; }

inline MIDIRingBuffer* RingAt(void* sharedMemory, uint32_t direction, uint32_t box, uint32_t port) {
    return reinterpret_cast<MIDIRingBuffer*>(static_cast<uint8_t*>(sharedMemory) + RingOffset(direction, box, port));
}

// The other side's index: what it covers is complete once this is seen.
inline uint32_t RingLoadIndex(const uint32_t& index) { return __atomic_load_n(&index, __ATOMIC_ACQUIRE); }

// Our own index: everything written before it is visible once it is.
inline void RingStoreIndex(uint32_t& index, uint32_t value) { __atomic_store_n(&index, value, __ATOMIC_RELEASE); }

}  // namespace Kestrane
