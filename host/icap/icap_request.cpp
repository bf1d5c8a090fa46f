/*
 * Checks the head of an ICAP request and the fields that tell how the rest of the message is laid
 * out. ParseIcapRequestHead splits the head, checks the request line and finds the method. That
 * method then selects the sections ParseEncapsulated accepts, while ReadPreview and Allows204 read
 * the fields the first step filled. A failing call leaves its reason in szError, and its output
 * may then be partly filled.
 */
#include "host/icap/icap_request.h"

#include <array>
#include <charconv>

#include "host/icap/head_lines.h"

namespace {

// Decimal digits only, at most 15 of them.
bool ParseDecimal(std::string_view text, uint64_t& value) {
  // Fifteen digits reach 999999999999999 at most, far below the limit of uint64_t, so the
  // conversion cannot overflow.
  if (text.empty() || text.size() > 15) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached too: "12a" converts to 12 but stops before the "a" and is refused.
  return ec == std::errc() && end == text.data() + text.size();
}

IcapMethod MethodOf(std::string_view name) {
  if (name == "OPTIONS") return IcapMethod::Options;
  if (name == "REQMOD") return IcapMethod::Reqmod;
  if (name == "RESPMOD") return IcapMethod::Respmod;
  return IcapMethod::Other;
}

// "icap://authority/path?query" -> "/path"; false when it is no icap URI.
bool ServicePathOf(std::string_view uri, std::string& szPath) {
  constexpr std::string_view kScheme = "icap://";
  // The length is tested first so that the comparison covers a whole scheme; upper and lower case
  // count as equal.
  if (uri.size() < kScheme.size() || !EqualsNoCase(uri.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty() || authority.find_first_of("?#") != std::string_view::npos) return false;
  if (slash == std::string_view::npos) {
    szPath = "/";
    return true;
  }
  std::string_view path = rest.substr(slash);
  szPath = path.substr(0, path.find_first_of("?#"));
  return true;
}

struct Entry {
  std::string_view name;
  uint64_t offset = 0;
};

}  // namespace

unsigned ParseIcapRequestHead(std::string_view head, IcapRequestHead& out, std::string& szError) {
  std::string szLine;
  if (!SplitHead(head, szLine, out.fields, szError)) return 400;
  size_t sp1 = szLine.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : szLine.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || szLine.find(' ', sp2 + 1) != std::string::npos) {
    szError = "the request line is not \"METHOD URI ICAP/1.0\"";
    return 400;
  }
  out.szMethod = szLine.substr(0, sp1);
  out.szUri = szLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = std::string_view(szLine).substr(sp2 + 1);
  if (!IsTokenText(out.szMethod) || out.szUri.empty()) {
    szError = "the request line is not \"METHOD URI ICAP/1.0\"";
    return 400;
  }
  if (version != "ICAP/1.0") {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Only a well-formed version of one digit, a dot and one digit earns 505: "ICAP/2.0" gets it,
    // while "HTTP/1.1" is answered with 400.
    bool bIcap = version.size() == 8 && version.substr(0, 5) == "ICAP/" && digit(version[5]) &&
                 version[6] == '.' && digit(version[7]);
    szError = bIcap ? "ICAP version " + std::string(version.substr(5)) + " is not supported"
                    : "the request line does not end in ICAP/1.0";
    return bIcap ? 505 : 400;
  }
  out.method = MethodOf(out.szMethod);
  if (!ServicePathOf(out.szUri, out.szServicePath)) {
    szError = "the request URI is no icap:// URI";
    return 400;
  }
  return 0;
}

bool ParseEncapsulated(std::string_view value, IcapMethod method, Encapsulated& out,
                       std::string& szError) {
  out = Encapsulated{};
  // At most three sections make sense (two heads and a body); one more is kept so that
  // too many get the error of a section where none is allowed.
  std::array<Entry, 4> entries;
  size_t cEntries = 0;
  std::string_view item;
  while (NextListItem(value, item)) {
    size_t eq = item.find('=');
    Entry entry;
    entry.name = item.substr(0, eq);
    // Without "=" the name is the whole item, so the missing sign has to be tested before the
    // offset is read.
    if (eq == std::string_view::npos || !ParseDecimal(item.substr(eq + 1), entry.offset)) {
      szError = "Encapsulated: \"" + std::string(item) + "\" is not NAME=OFFSET";
      return false;
    }
    if (cEntries == entries.size()) {
      szError = "Encapsulated: \"" + std::string(entry.name) + "\" is not allowed there";
      return false;
    }
    entries[cEntries++] = entry;
  }
  if (cEntries == 0) {
    szError = "Encapsulated is empty";
    return false;
  }

  // The sections each method allows, in the order they must come.
  struct Allowed {
    std::string_view reqHdr, resHdr;  // empty: not allowed
    std::string_view bodies[2];       // the body entries allowed
  };
  Allowed allowed;
  switch (method) {
    case IcapMethod::Reqmod:
      allowed = {"req-hdr", "", {"req-body", "null-body"}};
      break;
    case IcapMethod::Respmod:
      allowed = {"req-hdr", "res-hdr", {"res-body", "null-body"}};
      break;
    default:
      allowed = {"", "", {"opt-body", "null-body"}};
      break;
  }

  uint64_t previous = 0;
  for (size_t i = 0; i < cEntries; ++i) {
    const Entry& entry = entries[i];
    bool bLast = i + 1 == cEntries;
    if (i == 0 && entry.offset != 0) {
      szError = "Encapsulated: the first section must start at 0";
      return false;
    }
    // Equal offsets are refused as well, so no head can be empty. "req-hdr=0, res-hdr=137,
    // res-body=296" passes, since 0 < 137 < 296, and gives a bodyOffset of 296.
    if (i > 0 && entry.offset <= previous) {
      szError = "Encapsulated: the offsets must grow from section to section";
      return false;
    }
    previous = entry.offset;
    if (!bLast) {
      // The tests for an empty allowed name matter: the item "=0" has an empty name and would
      // match a section that is not allowed. Testing out.resHdr keeps req-hdr ahead of res-hdr.
      if (!allowed.reqHdr.empty() && entry.name == allowed.reqHdr && !out.reqHdr && !out.resHdr) {
        out.reqHdr = entry.offset;
      } else if (!allowed.resHdr.empty() && entry.name == allowed.resHdr && !out.resHdr) {
        out.resHdr = entry.offset;
      } else {
        szError = "Encapsulated: \"" + std::string(entry.name) + "\" is not allowed there";
        return false;
      }
      continue;
    }
    if (entry.name != allowed.bodies[0] && entry.name != allowed.bodies[1]) {
      szError = "Encapsulated: the last section must be " + std::string(allowed.bodies[0]) +
                " or " + std::string(allowed.bodies[1]);
      return false;
    }
    out.bodyOffset = static_cast<size_t>(entry.offset);
    // For null-body none of the three matches, and body stays BodyKind::None.
    if (entry.name == "req-body") out.body = BodyKind::Request;
    if (entry.name == "res-body") out.body = BodyKind::Response;
    if (entry.name == "opt-body") out.body = BodyKind::Options;
  }
  // A lone "null-body=0" passes the loop; it is refused here and below because there is no HTTP
  // head to work on.
  if (method == IcapMethod::Reqmod && !out.reqHdr) {
    szError = "Encapsulated: a REQMOD request carries req-hdr";
    return false;
  }
  if (method == IcapMethod::Respmod && !out.resHdr) {
    szError = "Encapsulated: a RESPMOD request carries res-hdr";
    return false;
  }
  return true;
}

bool ReadPreview(const HeaderFields& fields, std::optional<uint64_t>& preview,
                 std::string& szError) {
  preview.reset();
  const HeaderField* pField = FindField(fields, "Preview");
  if (pField == nullptr) return true;
  uint64_t value = 0;
  if (!ParseDecimal(pField->szValue, value)) {
    szError = "Preview: \"" + pField->szValue.substr(0, 40) + "\" is not a size";
    return false;
  }
  preview = value;
  return true;
}

bool Allows204(const HeaderFields& fields) {
  // Allow may come in several fields, so each of them is searched for the token.
  for (const HeaderField& field : fields) {
    if (EqualsNoCase(field.szName, "Allow") && HasToken(field.szValue, "204")) return true;
  }
  return false;
}
