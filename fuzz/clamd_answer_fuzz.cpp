// clamd's answer read from any bytes: the first byte says whose answer it is (even: a
// stream's, odd: a passed descriptor's), the rest is the answer. It is clean only when it
// is exactly "<subject>: OK"; a virus name found is one word of printable bytes, at most
// 1023 of them, from an answer "<subject>: ... FOUND"; an error's text holds no control
// character; anything else is no answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filter/clamd/clamd_answer.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

// "stream: " or "fd[<1 to 10 digits>]: " at the start; its length, or 0.
size_t SubjectLength(std::string_view reply, ClamdSubject subject) {
  if (subject == ClamdSubject::Stream) return reply.starts_with("stream: ") ? 8 : 0;
  if (!reply.starts_with("fd[")) return 0;
  size_t at = 3;
  while (at < reply.size() && reply[at] >= '0' && reply[at] <= '9') at++;
  if (at == 3 || at > 13 || reply.substr(at, 3) != "]: ") return 0;
  return at + 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ClamdSubject subject = data[0] % 2 == 0 ? ClamdSubject::Stream : ClamdSubject::Descriptor;
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const ClamdAnswer answer = ParseClamdAnswer(reply, subject);
  const size_t subjectLength = SubjectLength(reply, subject);
  switch (answer.eKind) {
    case ClamdAnswer::Kind::Clean:
      Check(subjectLength > 0 && reply.substr(subjectLength) == "OK");
      break;
    case ClamdAnswer::Kind::Found:
      Check(subjectLength > 0 && reply.ends_with(" FOUND"));
      Check(!answer.szText.empty() && answer.szText.size() <= 1023);
      for (char c : answer.szText) {
        const auto byte = static_cast<unsigned char>(c);
        Check(byte > 0x20 && byte < 0x7F);
      }
      break;
    case ClamdAnswer::Kind::Error:
      Check(reply.ends_with(" ERROR") && !answer.szText.empty());
      for (char c : answer.szText) {
        const auto byte = static_cast<unsigned char>(c);
        Check(byte >= 0x20 && byte != 0x7F);
      }
      break;
    case ClamdAnswer::Kind::Malformed:
      Check(!(subjectLength > 0 && reply.substr(subjectLength) == "OK"));
      break;
  }
  return 0;
}
