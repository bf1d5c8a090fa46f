#include "host/proxy/tls_bypass_list.h"

#include <algorithm>

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == ':';  // an IPv6 address
}

std::string_view Trimmed(std::string_view text) {
  const char* kSpace = " \t\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool TlsBypassList::Parse(std::string_view text, std::string& szError) {
  exact_.clear();
  suffixes_.clear();
  size_t uLine = 0;
  while (!text.empty()) {
    ++uLine;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    std::string pattern = Lower(line);
    bool bSuffix = false;
    if (pattern.rfind("*.", 0) == 0) {
      pattern.erase(0, 1);
      bSuffix = true;
    } else if (pattern.front() == '.') {
      // The domain itself, and every name under it.
      exact_.push_back(pattern.substr(1));
      bSuffix = true;
    }
    std::string_view name = bSuffix ? std::string_view(pattern).substr(1) : pattern;
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string_view::npos ||
        !std::all_of(name.begin(), name.end(), IsNameChar)) {
      szError = "line " + std::to_string(uLine) + ": \"" + std::string(line.substr(0, 100)) +
                "\" is not a host name, *.domain or an IP address";
      exact_.clear();
      suffixes_.clear();
      return false;
    }
    (bSuffix ? suffixes_ : exact_).push_back(std::move(pattern));
  }
  return true;
}

bool TlsBypassList::Matches(std::string_view host) const {
  std::string name = Lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (const std::string& exact : exact_)
    if (name == exact) return true;
  for (const std::string& suffix : suffixes_) {
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}
