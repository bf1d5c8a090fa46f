/*
 * Lets a filter read and change a request head by name. The names "method" and "url" lead to the
 * request line when getting and setting; other names are looked up among the fields, without
 * regard to case. Each change is checked before it is stored, so a refused one leaves the head as
 * it was.
 */
#include "host/common/request_head.h"

#include <algorithm>

#include "host/common/header_fields.h"

namespace {

std::string_view FieldName(std::string_view name) {
  // Takes off one colon, so "Host:" and "Host" name the same field.
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return name;
}

// A CR or LF inside a value would end the field early, and the rest would be read as further
// header lines.
bool IsFieldValue(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> GetHeaderForFilter(const RequestHead& head, std::string_view name) {
  if (EqualsNoCase(name, "method")) return head.szMethod;
  if (EqualsNoCase(name, "url")) return head.szTarget;
  if (EqualsNoCase(name, "version")) return head.iVersion == 10 ? "HTTP/1.0" : "HTTP/1.1";
  const HeaderField* pField = FindField(head.fields, FieldName(name));
  if (pField == nullptr) return std::nullopt;
  return pField->szValue;
}

bool SetHeaderForFilter(RequestHead& head, std::string_view name, std::string_view value) {
  if (!IsFieldValue(value)) return false;
  if (EqualsNoCase(name, "method")) {
    if (!IsTokenText(value)) return false;
    head.szMethod = value;
    return true;
  }
  if (EqualsNoCase(name, "url")) {
    // Blanks separate the parts of the request line, so a target that held one would break it up.
    if (value.empty() || value.find_first_of(" \t") != std::string_view::npos) return false;
    head.szTarget = value;
    return true;
  }
  std::string_view fieldName = FieldName(name);
  if (!IsTokenText(fieldName)) return false;
  auto same = [&](const HeaderField& f) { return EqualsNoCase(f.szName, fieldName); };
  auto first = std::find_if(head.fields.begin(), head.fields.end(), same);
  if (first == head.fields.end()) {
    if (!value.empty()) head.fields.push_back({std::string(fieldName), std::string(value)});
  } else if (value.empty()) {
    RemoveFields(head.fields, fieldName);
  } else {
    // One field with the new value, where the first one stood.
    first->szValue = value;
    // The search starts after first, so the field just changed stays and its later duplicates go.
    head.fields.erase(std::remove_if(first + 1, head.fields.end(), same), head.fields.end());
  }
  return true;
}

bool AddHeaderForFilter(RequestHead& head, std::string_view name, std::string_view value) {
  std::string_view fieldName = FieldName(name);
  if (!IsTokenText(fieldName) || !IsFieldValue(value)) return false;
  // Fields of the same name stay beside the new one, and an empty value is stored, where
  // SetHeaderForFilter would remove the field.
  head.fields.push_back({std::string(fieldName), std::string(value)});
  return true;
}
