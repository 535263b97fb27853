// What midiclient's commands share: the connection to midiserver and its
// requests, the options they read, their help, the files they read, and
// what the SIGINT handler looks at.
#pragma once

#include "MIDIWire.h"
#include "OlmarParse.h"
#include "OlmarTool.h"
#include "Quit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace olmar::midi::client {

// Says why on standard error, then gives the exit status, by its name
// (OlmarTool.h).
int Fail(tool::Exit status, const std::string& message);
// A connection to midiserver; -1 with *error.
int Connect(std::string* error);
// One request, one reply of at most maxReply bytes; the reply's text in
// *text. 0, or the exit status after saying why.
int Request(int fd, char type, const std::vector<uint8_t>& payload, std::string* text,
            size_t maxReply = wire::kMaxFrame);
// One frame out and its reply in, for a sender that tells the replies apart
// itself; 0, or the exit status once it has said that midiserver went away.
int Exchange(int fd, char type, const void* payload, size_t size, char* reply, std::vector<uint8_t>* body);
// The options and operands of a command; false (after saying why) when
// they do not parse.
bool Options(const std::vector<std::string>& args, const std::vector<olmar::OptionSpec>& specs,
             olmar::ParsedOptions* parsed, const std::string& command);

// -p PORT / --port PORT, as aplaymidi and aseqdump take it.
inline const olmar::OptionSpec kPortOption{"port", true, 'p'};
// The values of the port options, in order.
std::vector<std::string> Ports(const olmar::ParsedOptions& parsed);

// The bytes of the file at path, or of standard input for "-", at most
// limit of them; 0, or the exit status after saying why (a folder is not a file).
int ReadInput(const std::string& path, size_t limit, std::vector<uint8_t>* bytes);
// How messages name the input: the path, or "standard input".
std::string InputName(const std::string& path);

// The names of the setup's sources by unique ID, for lines that say where
// each packet came from; empty when the listing cannot be had.
std::map<int32_t, std::string> SourceNames();
// A name as `list` quotes it.
std::string Quoted(const std::string& name);

// Help: every command, or one; false for a command there is none of.
bool PrintHelp(const std::string& command);
// Whether the arguments ask for help (--help or -h before any "--").
bool WantsHelp(const std::vector<std::string>& args);

int Play(const std::vector<std::string>& args);

}  // namespace olmar::midi::client
