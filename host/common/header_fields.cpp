#include "host/common/header_fields.h"

#include <strings.h>

#include <algorithm>

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const HeaderField* FindField(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    if (EqualsNoCase(field.szName, name)) return &field;
  }
  return nullptr;
}

size_t RemoveFields(HeaderFields& fields, std::string_view name) {
  size_t before = fields.size();
  std::erase_if(fields, [&](const HeaderField& f) { return EqualsNoCase(f.szName, name); });
  return before - fields.size();
}

std::vector<std::string_view> ListTokens(std::string_view list) {
  std::vector<std::string_view> tokens;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    if (first != std::string_view::npos) tokens.push_back(item.substr(first, last - first + 1));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return tokens;
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : ListTokens(list)) {
    if (EqualsNoCase(item, token)) return true;
  }
  return false;
}

void AppendField(std::string& out, const HeaderField& field) {
  out += field.szName;
  out += ": ";
  out += field.szValue;
  out += "\r\n";
}

size_t FieldsSize(const HeaderFields& fields) {
  size_t cb = 0;
  for (const HeaderField& field : fields) cb += field.szName.size() + field.szValue.size() + 4;
  return cb;
}

void AppendFields(std::string& out, const HeaderFields& fields) {
  out.reserve(out.size() + FieldsSize(fields));
  for (const HeaderField& field : fields) AppendField(out, field);
}

bool IsTokenText(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos)
      return false;
  }
  return true;
}
