#include "filter/scan/response_head.h"

#include <strings.h>

#include "filter/scan/content_decoding.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Without the white space at either end; line breaks of continuation lines count as
// white space there too.
std::string_view Trimmed(std::string_view text) {
  auto blank = [](char c) { return IsSpace(c) || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The line at pos up to its LF (a CR before it dropped); pos moves behind the LF.
std::string_view NextLine(std::string_view head, size_t& pos) {
  size_t end = head.find('\n', pos);
  if (end == std::string_view::npos) end = head.size();
  std::string_view line = head.substr(pos, end - pos);
  pos = end < head.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls take(member) for each member of a comma-separated list, trimmed, empty ones
// left out.
template <class Take>
void ForEachListMember(std::string_view list, Take take) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view member = Trimmed(list.substr(0, comma));
    if (!member.empty()) take(member);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<HeadField> ParseHeadFields(std::string_view head) {
  std::vector<HeadField> fields;
  const char* valueStart = nullptr;  // just behind the colon of the last field
  size_t pos = 0;
  NextLine(head, pos);  // the status line
  while (pos < head.size()) {
    std::string_view line = NextLine(head, pos);
    if (line.empty()) break;  // the end of the head
    if (IsSpace(line.front())) {
      // A continuation: the value of the field before runs on to the end of this line.
      if (!fields.empty()) {
        const char* end = line.data() + line.size();
        fields.back().szValue = Trimmed(std::string_view(valueStart, end - valueStart));
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    bool spaced = false;
    while (!name.empty() && IsSpace(name.back())) {
      name.remove_suffix(1);
      spaced = true;
    }
    if (name.empty()) continue;
    valueStart = line.data() + colon + 1;
    fields.push_back({name, Trimmed(line.substr(colon + 1)), spaced});
  }
  return fields;
}

bool FieldNameIs(std::string_view name, std::string_view expected) {
  return name.size() == expected.size() &&
         strncasecmp(name.data(), expected.data(), name.size()) == 0;
}

LengthField ReadContentLength(const std::vector<HeadField>& fields) {
  LengthField length;
  for (const HeadField& field : fields) {
    if (!FieldNameIs(field.szName, "Content-Length")) continue;
    if (length.eState != LengthField::Absent || field.bSpaceBeforeColon || field.szValue.empty()) {
      return {LengthField::Doubtful, 0};
    }
    uint64_t value = 0;
    for (char c : field.szValue) {
      if (c < '0' || c > '9') return {LengthField::Doubtful, 0};
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > UINT32_MAX) return {LengthField::Doubtful, 0};
    }
    length = {LengthField::Valid, static_cast<uint32_t>(value)};
  }
  return length;
}

bool HasField(const std::vector<HeadField>& fields, std::string_view name) {
  for (const HeadField& field : fields) {
    if (FieldNameIs(field.szName, name)) return true;
  }
  return false;
}

std::vector<std::string> ReadContentCodings(const std::vector<HeadField>& fields) {
  std::vector<std::string> codings;
  for (const HeadField& field : fields) {
    if (!FieldNameIs(field.szName, "Content-Encoding")) continue;
    if (field.bSpaceBeforeColon) {
      // A coding no one can rely on: an empty name, which is no coding the filter knows.
      codings.emplace_back();
      continue;
    }
    ForEachListMember(field.szValue, [&](std::string_view member) {
      if (ContentCodingNamed(member) == ContentCoding::None) return;
      std::string coding(member);
      for (char& c : coding) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      codings.push_back(std::move(coding));
    });
  }
  return codings;
}

namespace {

// The parts of a Content-Disposition value between semicolons that stand outside quoted
// strings, trimmed: the type, then the parameters.
template <class Take>
void ForEachDispositionPart(std::string_view value, Take take) {
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size()) {
      const char c = value[i];
      if (quoted && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (quoted || c != ';') continue;
    }
    take(Trimmed(value.substr(start, i - start)));
    start = i + 1;
  }
}

}  // namespace

bool SavedAsFile(const std::vector<HeadField>& fields) {
  for (const HeadField& field : fields) {
    if (!FieldNameIs(field.szName, "Content-Disposition")) continue;
    bool saved = false;
    bool first = true;
    ForEachDispositionPart(field.szValue, [&](std::string_view part) {
      if (first) {
        first = false;
        saved = saved || (!part.empty() && !FieldNameIs(part, "inline"));
        return;
      }
      const std::string_view name = Trimmed(part.substr(0, part.find('=')));
      saved = saved || FieldNameIs(name, "filename") || FieldNameIs(name, "filename*");
    });
    if (saved) return true;
  }
  return false;
}

bool RangeStartsAtZero(const std::vector<HeadField>& fields) {
  const HeadField* range = nullptr;
  for (const HeadField& field : fields) {
    if (!FieldNameIs(field.szName, "Content-Range")) continue;
    if (range != nullptr) return false;
    range = &field;
  }
  if (range == nullptr || range->bSpaceBeforeColon) return false;
  std::string_view value = range->szValue;
  constexpr std::string_view kUnit = "bytes";
  if (value.size() <= kUnit.size() || !FieldNameIs(value.substr(0, kUnit.size()), kUnit) ||
      !IsSpace(value[kUnit.size()])) {
    return false;
  }
  value = Trimmed(value.substr(kUnit.size()));
  return value.size() >= 2 && value[0] == '0' && value[1] == '-';
}
