// A response head read as HTTP: the status line, then header fields by name, the way a
// client reads them. Every check that looks at the head reads it through here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HeadField {
  std::string_view szName;   // the text before the colon, white space before it dropped
  std::string_view szValue;  // the text after it, without the white space around it;
                             // continuation lines (obsolete folding) belong to it
  bool bSpaceBeforeColon;    // the name was followed by white space, which HTTP forbids
};

// The header fields of head (the status line, the header lines and the empty line). The
// status line is not a field; a line that starts with white space continues the field
// before it; a line without a colon, or with an empty name, is no field.
std::vector<HeadField> ParseHeadFields(std::string_view head);

// Whether name equals expected, ASCII letters compared without regard to case.
bool FieldNameIs(std::string_view name, std::string_view expected);

// What the Content-Length fields of a head say.
struct LengthField {
  enum State { Absent, Valid, Doubtful } eState = Absent;
  uint32_t dwValue = 0;  // Valid: the body's length
};
// Valid only for exactly one field whose value is a decimal number of 32 bits; more than
// one field, a list, any other text or a malformed name make the framing doubtful.
LengthField ReadContentLength(const std::vector<HeadField>& fields);

// Whether a field of that name is present.
bool HasField(const std::vector<HeadField>& fields, std::string_view name);

// The content codings of the Content-Encoding fields, in the order they were applied
// ("identity" and empty list members left out). Codings are lower-cased.
std::vector<std::string> ReadContentCodings(const std::vector<HeadField>& fields);

// Whether a browser saves the response as a file rather than show it: a
// Content-Disposition field whose type is not "inline" (an unknown type counts as
// "attachment"), or that names a file (a filename or filename* parameter).
bool SavedAsFile(const std::vector<HeadField>& fields);

// Whether the head's one Content-Range field says the body starts at byte 0 of the
// content ("bytes 0-...").
bool RangeStartsAtZero(const std::vector<HeadField>& fields);
