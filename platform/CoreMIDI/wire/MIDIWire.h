// What midiserver and midiclient say to each other over midiserver.sock, and
// the packet-list checks both sides make.
//
// A frame is a 32-bit little-endian length, then that many bytes: a type
// byte and its payload. Requests: 'L' list ("tree" or "json"), 'S' send
// (16-bit little-endian length of the destination, the destination, then
// the packet list's bytes), 'R' receive (the source). Replies: 'O' done
// (text), 'E' refused (the reason), and for a receiver one 'P' per packet
// (its bytes as in a packet list: time stamp, length, data).
#pragma once

#include <CoreMIDI/MIDIServices.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace olmar::midi::wire {

constexpr char kList = 'L';
constexpr char kSend = 'S';
constexpr char kReceive = 'R';
constexpr char kDone = 'O';
constexpr char kRefused = 'E';
constexpr char kPacket = 'P';

// The largest packet list a client may send, and the largest frame.
constexpr size_t kMaxPacketList = 1 << 20;
constexpr size_t kMaxFrame = kMaxPacketList + 4096;
constexpr size_t kMaxPacketData = 0xFFFF;

const char* SocketName();  // in the per-user runtime folder

bool WriteFrame(int fd, char type, const void* payload, size_t size);
bool WriteFrame(int fd, char type, const std::string& text);
// Adds a frame to out, for several frames in one write.
void AppendFrame(std::vector<uint8_t>* out, char type, const void* payload, size_t size);
bool WriteBytes(int fd, const std::vector<uint8_t>& bytes);
// False at the end of the stream or on a fault; *error is empty for a clean end.
bool ReadFrame(int fd, char* type, std::vector<uint8_t>* payload, std::string* error);

// The packet count and every length lie within the size bytes, and nothing
// follows the last packet.
bool CheckPacketList(const uint8_t* bytes, size_t size, std::string* error);

// Builds a packet list from arguments, split into words at white space and
// commas: pairs of hex digits ("90", "903C40") are
// bytes of the current packet; "@TIME" starts a packet stamped TIME (host
// time, decimal); "," starts a packet stamped defaultTime. Bytes before any
// "@" or "," form a first packet stamped defaultTime.
bool ParsePackets(const std::vector<std::string>& arguments, MIDITimeStamp defaultTime, std::vector<uint8_t>* list,
                  std::string* error);

// "TIME B0 B1 ..." in upper-case hex.
std::string FormatPacket(MIDITimeStamp time, const uint8_t* data, size_t length);

}  // namespace olmar::midi::wire
