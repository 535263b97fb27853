// The simulated user client serves each selector in the one shape that
// kSelectorShapes gives it, and refuses every shape next to it.
#include "Device.h"
#include "KernelInterface.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Kestrane;
using olmar::sim::CallRequest;
using olmar::sim::Device;

namespace {

// A call in the selector's own shape, with contents the device accepts.
CallRequest Valid(const Device& device, const SelectorShape& shape) {
    CallRequest r;
    r.selector = shape.selector;
    r.form = shape.form;
    // The count comes from the shape, and 1 serves as the value of every scalar.
    r.scalarsIn.assign(shape.scalarsIn, 1);
    r.scalarOutCount = shape.scalarsOut;
    r.structOutCapacity = shape.structOut;
    r.structIn.resize(shape.structIn);
    // Hands the device its own current block back, contents it can accept. The copy relies on the
    // shape's structIn being at least as large as the block.
    if (shape.selector == kSelectorSetDeviceInfo) {
        const DeviceInfoBlock block = device.InfoBlock();
        std::memcpy(r.structIn.data(), &block, sizeof block);
    } else if (shape.selector == kSelectorReadRegister || shape.selector == kSelectorWriteRegister) {
        // Fields not set below stay zero.
        RegisterRequest req{};
        req.addressHi = kFPGAAddressHi;
        req.addressLo = kFPGAAddressLo;
        req.length = kRegisterLength;
        std::memcpy(r.structIn.data(), &req, sizeof req);
    }
    return r;
}

}  // namespace

TEST(SelectorShapes, EachSelectorIsServedInItsShapeAndNoOther) {
    for (const SelectorShape& shape : kSelectorShapes) {
        // A new device for each selector, so nothing one call changes can affect the next.
        Device device;
        ASSERT_EQ(device.Attach(0, 2, 2), 0);
        const CallRequest valid = Valid(device, shape);
        const auto reply = device.Call(valid);
        EXPECT_EQ(reply.result, kIOReturnSuccess) << shape.selector;
        EXPECT_EQ(reply.scalarsOut.size(), shape.scalarsOut) << shape.selector;
        EXPECT_EQ(reply.structOut.size(), shape.structOut) << shape.selector;

        // Every entry starts as a copy of the valid request and then has one thing changed. As the
        // unchanged request has just succeeded, a refusal can only come from that change.
        std::vector<std::pair<const char*, CallRequest>> wrong;
        for (uint32_t form : {0u, 1u, 2u})
            if (form != shape.form) {
                wrong.push_back({"another form", valid});
                wrong.back().second.form = form;
            }
        wrong.push_back({"a scalar more in", valid});
        wrong.back().second.scalarsIn.push_back(1);
        wrong.push_back({"a scalar more out", valid});
        wrong.back().second.scalarOutCount++;
        wrong.push_back({"a byte more in", valid});
        wrong.back().second.structIn.push_back(0);
        wrong.push_back({"a byte more out", valid});
        wrong.back().second.structOutCapacity++;
        // A selector that takes no input struct has no byte to remove, and pop_back on an empty
        // vector is undefined.
        if (shape.structIn) {
            wrong.push_back({"a byte less in", valid});
            wrong.back().second.structIn.pop_back();
        }
        if (shape.structOut) {
            wrong.push_back({"a byte less out", valid});
            wrong.back().second.structOutCapacity--;
        }
        for (const auto& [what, request] : wrong)
            EXPECT_EQ(device.Call(request).result, kIOReturnBadArgument) << shape.selector << ": " << what;
    }
    Device device;
    // An unknown selector is told apart from a wrong shape: it gets kIOReturnUnsupported, not
    // kIOReturnBadArgument, even on a device with nothing attached.
    for (uint32_t selector : {3u, 18u, 0xFFFFFFFFu}) {
        CallRequest r;
        r.selector = selector;
        EXPECT_EQ(device.Call(r).result, kIOReturnUnsupported) << selector;
    }
}
