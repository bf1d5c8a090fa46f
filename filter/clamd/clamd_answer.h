// clamd's answer to one scan, read strictly: "<subject>: OK", "<subject>: <name> FOUND" or
// "... ERROR", where the subject is "stream" (INSTREAM) or "fd[<number>]" (FILDES).
// Anything else is no answer; a virus name is kept as a name from outside.
#pragma once

#include <string>
#include <string_view>

struct ClamdAnswer {
  enum class Kind : uint8_t { Clean, Found, Error, Malformed };
  Kind eKind = Kind::Malformed;
  std::string szText;  // Found: the virus name; Error: clamd's text; Malformed: why
};

// What a subject is in the answer.
enum class ClamdSubject : uint8_t { Stream, Descriptor };

// reply is the answer without its terminating NUL.
ClamdAnswer ParseClamdAnswer(std::string_view reply, ClamdSubject subject);

// clamd's text for a stream longer than its StreamMaxLength.
inline constexpr char kStreamLimitText[] = "INSTREAM size limit exceeded.";
