/*
 * Sorts one clamd reply into a ClamdAnswer by elimination: an empty reply and the ERROR ending are
 * tested first, and what remains must begin with the expected subject and end in OK or FOUND.
 * Whatever fits none of these becomes Malformed, so a reply counts as Clean only when it is
 * exactly the subject followed by OK.
 */
#include "filter/clamd/clamd_answer.h"

#include "filter/core/escape_text.h"

namespace {

constexpr std::string_view kFound = " FOUND";
constexpr std::string_view kError = " ERROR";

ClamdAnswer Answer(ClamdAnswer::Kind kind, std::string text) { return {kind, std::move(text)}; }

// Takes "<subject>: " off the front; false when the reply does not begin with it.
bool TakeSubject(std::string_view* reply, ClamdSubject subject) {
  if (subject == ClamdSubject::Stream) {
    if (!reply->starts_with("stream: ")) return false;
    reply->remove_prefix(8);
    return true;
  }
  if (!reply->starts_with("fd[")) return false;
  size_t at = 3;
  while (at < reply->size() && at < 13 && (*reply)[at] >= '0' && (*reply)[at] <= '9') at++;
  // At least one and at most ten digits are accepted. For "fd[12]: OK" the loop stops at 5, and
  // taking off 8 characters leaves "OK".
  if (at == 3 || reply->substr(at, 3) != "]: ") return false;
  reply->remove_prefix(at + 3);
  return true;
}

}  // namespace

ClamdAnswer ParseClamdAnswer(std::string_view reply, ClamdSubject subject) {
  using Kind = ClamdAnswer::Kind;
  if (reply.empty()) return Answer(Kind::Malformed, "an empty answer");
  // An error may come without the subject (a limit clamd enforces, a command it refuses).
  if (reply.ends_with(kError)) {
    std::string_view text = reply.substr(0, reply.size() - kError.size());
    TakeSubject(&text, subject);
    if (text.empty()) return Answer(Kind::Malformed, "an error without its text");
    return Answer(Kind::Error, EscapeControlCharacters(text));
  }
  std::string_view rest = reply;
  if (!TakeSubject(&rest, subject)) {
    return Answer(Kind::Malformed, "an answer about something else: " +
                                       EscapeControlCharacters(reply.substr(0, 80)));
  }
  if (rest == "OK") return Answer(Kind::Clean, "");
  // The size must exceed the 6 characters of " FOUND", so a reply with no name before it ends up
  // Malformed.
  if (rest.size() > kFound.size() && rest.ends_with(kFound)) {
    return Answer(Kind::Found, VirusNameFromOutside(rest.substr(0, rest.size() - kFound.size())));
  }
  return Answer(Kind::Malformed,
                "neither OK, FOUND nor ERROR: " + EscapeControlCharacters(reply.substr(0, 80)));
}
