/*
 * Turns command-line text into checked numbers and addresses, and applies a program's option
 * tables to its arguments. WalkArguments goes from left to right, sets flags through their
 * pointers and hands each value to its option's setter, which may use the parsers here. It returns
 * at the first error or request for help or the version, so the options before that point have
 * already taken effect.
 */
#include "host/common/option_values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool ParsePort(const std::string& text, uint16_t& wPort) {
  // The digit test refuses signs and spaces, which strtoul would accept, and five digits cannot
  // overflow it. 65536 passes here and fails the range test below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  wPort = static_cast<uint16_t>(value);
  return true;
}

bool ParseListenAddress(const std::string& text, std::string& szHost, uint16_t& wPort) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    // For "[::1]:80" close is 4: the host is the three characters from index 1, "::1", and the
    // port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      port = text;
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      // An IPv6 address needs its brackets: in "::1:80" the last colon could as well belong to the
      // address.
      if (host.find(':') != std::string::npos) return false;
    }
  }
  if (!ParsePort(port, wPort)) return false;
  // ":8080" also leaves szHost alone, so the caller's default stays.
  if (!host.empty()) szHost = host;
  return true;
}

bool ParseCount(const std::string& text, uint32_t& dwValue) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  dwValue = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return dwValue > 0;
}

bool ParseSeconds(const std::string& text, uint32_t& dwMs) {
  if (text.empty()) return false;
  char* pEnd = nullptr;
  errno = 0;
  double seconds = std::strtod(text.c_str(), &pEnd);
  if (errno != 0 || *pEnd != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
    return false;
  dwMs = static_cast<uint32_t>(std::llround(seconds * 1000));
  // 0.0004 seconds round to 0 ms; a positive time is kept from turning into zero.
  if (dwMs == 0) dwMs = 1;
  return true;
}

std::string SecondsText(uint32_t dwMs) {
  std::string text = std::to_string(dwMs / 1000);
  if (uint32_t dwRest = dwMs % 1000; dwRest != 0) {
    char szFraction[8];
    // 1500 gives ".500", cut to ".5", so the text is "1.5 s". dwRest is not 0 here, so a digit
    // other than zero ends the trimming.
    snprintf(szFraction, sizeof szFraction, ".%03u", dwRest);
    std::string fraction = szFraction;
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text + " s";
}

OptionsAction WalkArguments(const std::vector<std::string>& args,
                            const std::map<std::string, OptionSetter>& valued,
                            const std::map<std::string, bool*>& flags, std::string& szError) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool bInline = false;
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      bInline = true;
    }
    if (name == "--help" || name == "-h") return OptionsAction::Help;
    if (name == "--version") return OptionsAction::Version;
    // A flag written as --name=x is not matched here and ends as an unknown option, unless valued
    // has that name.
    if (auto flag = flags.find(name); flag != flags.end() && !bInline) {
      *flag->second = true;
      continue;
    }
    auto it = valued.find(name);
    if (it == valued.end()) {
      szError = "unknown option " + args[i];
      return OptionsAction::Error;
    }
    if (!bInline) {
      if (i + 1 >= args.size()) {
        szError = "option " + name + " needs a value";
        return OptionsAction::Error;
      }
      // The next argument is the value whatever it looks like, even if it starts with "--"; the
      // increment keeps the loop from reading it as an option.
      value = args[++i];
    }
    if (!it->second(value)) {
      szError = "invalid value for " + name + ": \"" + value + "\"";
      return OptionsAction::Error;
    }
  }
  return OptionsAction::Run;
}
