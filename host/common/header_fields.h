// A message's header fields in their order, and the small operations on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct HeaderField {
  std::string szName;
  std::string szValue;
};

using HeaderFields = std::vector<HeaderField>;

bool EqualsNoCase(std::string_view a, std::string_view b);

// The first field of that name, or null.
const HeaderField* FindField(const HeaderFields& fields, std::string_view name);

// Removes every field of that name; returns how many there were.
size_t RemoveFields(HeaderFields& fields, std::string_view name);

// Whether text is a token: one or more of the characters a field name may hold.
bool IsTokenText(std::string_view text);

// The next item of a comma-separated field value, without surrounding blanks: false
// once list is used up; list moves past the item. Empty items are passed over.
bool NextListItem(std::string_view& list, std::string_view& item);

// The items of a comma-separated field value, without surrounding blanks.
std::vector<std::string_view> ListTokens(std::string_view list);

// Whether a comma-separated field value lists token (case-insensitive).
bool HasToken(std::string_view list, std::string_view token);

// The bytes of "Name: value\r\n" for every field.
size_t FieldsSize(const HeaderFields& fields);

// Appends "Name: value\r\n" for the field, or for each field.
void AppendField(std::string& out, const HeaderField& field);
void AppendFields(std::string& out, const HeaderFields& fields);
