/*
 * Looks up, removes, splits and writes header fields held as an ordered list, comparing names
 * without regard to case. The list functions build on NextListItem, which cuts views out of the
 * caller's text, and AppendFields builds on FieldsSize and AppendField. Views and pointers handed
 * out hold only while the text or vector behind them is unchanged.
 */
#include "host/common/header_fields.h"

#include <strings.h>

#include <algorithm>
#include <array>

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first: strncasecmp with a's length could otherwise read past a shorter b.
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

bool NextListItem(std::string_view& list, std::string_view& item) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    // For " a, ,b" the first call gives "a" and leaves " ,b"; the next passes over the blank piece
    // and gives "b".
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    size_t last = piece.find_last_not_of(" \t");
    item = piece.substr(first, last - first + 1);
    return true;
  }
  return false;
}

std::vector<std::string_view> ListTokens(std::string_view list) {
  std::vector<std::string_view> tokens;
  std::string_view item;
  while (NextListItem(list, item)) tokens.push_back(item);
  return tokens;
}

bool HasToken(std::string_view list, std::string_view token) {
  std::string_view item;
  while (NextListItem(list, item)) {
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
  // The 4 is ": " plus the line end: Host with value a takes 4 + 1 + 4 = 9 bytes. It must stay in
  // step with AppendField.
  for (const HeaderField& field : fields) cb += field.szName.size() + field.szValue.size() + 4;
  return cb;
}

void AppendFields(std::string& out, const HeaderFields& fields) {
  out.reserve(out.size() + FieldsSize(fields));
  for (const HeaderField& field : fields) AppendField(out, field);
}

namespace {

// The characters a token may hold: visible ASCII but the separators.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  // Space, control characters, DEL and bytes from 128 up stay false.
  for (int c = 33; c < 127; ++c) table[c] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={}"))
    table[static_cast<unsigned char>(c)] = false;
  return table;
}();

}  // namespace

bool IsTokenText(std::string_view text) {
  if (text.empty()) return false;
  // Unsigned, as a negative char would index before the table.
  for (unsigned char c : text) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}
