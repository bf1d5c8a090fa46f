// The command line of a host program: the values its options take, and the walk
// over its arguments, shared by webproxy and icapd.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What a command line asks for.
enum class OptionsAction { Run, Help, Version, Error };

// A port number from 0 to 65535.
bool ParsePort(const std::string& text, uint16_t& wPort);
// ADDR:PORT, [IPv6]:PORT or a bare PORT (szHost then stays as it is).
bool ParseListenAddress(const std::string& text, std::string& szHost, uint16_t& wPort);
// A whole number from 1 to 999999.
bool ParseCount(const std::string& text, uint32_t& dwValue);
// Seconds, with a fraction allowed ("0.5"); at most one day.
bool ParseSeconds(const std::string& text, uint32_t& dwMs);
// A time-out for a reason text: "0.5 s", "60 s".
std::string SecondsText(uint32_t dwMs);

using OptionSetter = std::function<bool(const std::string&)>;

// Walks args: "--name VALUE" or "--name=VALUE" for each option of valued (its
// setter false: an invalid value), a bare name for each flag, "--help" or "-h",
// "--version". Error with the reason for anything else.
OptionsAction WalkArguments(const std::vector<std::string>& args,
                            const std::map<std::string, OptionSetter>& valued,
                            const std::map<std::string, bool*>& flags, std::string& szError);
