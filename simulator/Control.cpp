// The client of olmar-sim's commands (Control.h).
#include "Control.h"

#include "IOKitWire.h"
#include "OlmarRuntime.h"
#include "OlmarTool.h"

#include <IOKit/IOReturn.h>

#include <unistd.h>

namespace olmar::sim {

int AskSim(const std::vector<std::string>& args, std::string* text, int* keepFd) {
    text->clear();
    const int fd = iokit::ConnectToRegistry();
    if (fd < 0) {
        *text = "no olmar-sim is running (" + olmar::RuntimePath(iokit::kSocketName) + ")\n";
        return tool::kRefused;
    }
    iokit::Writer w(iokit::kMsgControl, 1);
    // The count goes ahead of the strings: "inject 0 1 90" sends 4, then its four words.
    w.u32(uint32_t(args.size()));
    for (const std::string& arg : args) w.str(arg);
    if (!w.ok() || !iokit::SendPacket(fd, w.data())) {
        close(fd);
        *text = "the command is too long\n";
        return tool::kRefused;
    }
    // The answer may come in pieces; the one of type kMsgControl is the last.
    for (;;) {
        std::vector<uint8_t> reply;
        // The timeout is given afresh to each receive, so an answer in many pieces may take longer
        // in all.
        const long n = iokit::ReceivePacket(fd, &reply, nullptr, iokit::kReplyTimeoutMs);
        // A negative n must not reach size_t, where it would become a huge length.
        iokit::Reader r(reply.data(), n > 0 ? size_t(n) : 0);
        std::string piece;
        if (n <= 0 || !r.str(&piece, iokit::kMaxMessage)) {
            // Pieces gathered so far are dropped: the message replaces them.
            close(fd);
            *text = "no answer from the running olmar-sim\n";
            return tool::kRefused;
        }
        *text += piece;
        if (r.header().type == iokit::kMsgControl) {
            const bool ok = r.header().result == 0;
            // The caller now owns the socket and must close it; on every other return *keepFd is
            // left as it was.
            if (ok && keepFd)
                *keepFd = fd;
            else
                close(fd);
            // Any failure but kIOReturnBadArgument counts as refused.
            return ok ? tool::kDone : r.header().result == kIOReturnBadArgument ? tool::kUsage : tool::kRefused;
        }
    }
}

}  // namespace olmar::sim
