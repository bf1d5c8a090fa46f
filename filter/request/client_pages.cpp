/*
 * Produces the HTML pages the filter answers with and writes them to the client. The template is
 * read into a global string without a lock, so loading has to finish before pages are built from
 * it. PrepareBufferForClient works on a copy of the template, puts escaped values in place of the
 * placeholders and moves the result into a buffer with its length. SendPageToClientOnlyWriteClient
 * does not care how a page was made: it joins status line, header and body and issues a single
 * write. The maintenance pages share one fixed layout.
 */
#include "filter/request/client_pages.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "filter/core/debug_msg.h"
#include "filter/core/request_log.h"
#include "filter/core/settings.h"
#include "platform/last_error.h"
#include "platform/open_nofollow.h"

char szHostname[256] = {};
char szFQDN[256] = {};
std::string AccessDeniedTemplate;

namespace {

struct ReasonPhrase {
  uint32_t code;
  const char* text;
};

// Rows must stay in ascending order of code, because GetReasonPhrase stops at the first larger one
// and would miss a row placed after it.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

constexpr size_t kTemplateChunk = 512;

// A value as it may stand inside HTML text or an attribute.
std::string EscapeHtml(const char* value) {
  std::string escaped;
  // A null value gives an empty string. Each source character is looked at once, so the ampersands
  // that the escapes bring in are not escaped again.
  for (const char* p = value != nullptr ? value : ""; *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += *p;
    }
  }
  return escaped;
}

// Replaces every placeholder, searching on right after each inserted value.
void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  // Searching on behind the inserted value keeps the loop finite when the value holds the
  // placeholder itself: with "a$(Url)" inserted at 0, the search goes on at 7 and does not find
  // the new text.
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// Reads up to one chunk in text mode: a CR LF line end reads as LF. The buffer is
// zeroed beyond the text read.
size_t ReadTextChunk(FILE* file, char* buffer, size_t capacity) {
  size_t got = std::fread(buffer, 1, capacity, file);
  // A CR at the very end of the chunk may be half of a line end, which the loop below cannot see.
  // One more character decides: an LF is swallowed and replaces the CR, anything else goes back to
  // the stream for the next chunk.
  if (got > 0 && buffer[got - 1] == '\r') {
    int next = std::fgetc(file);
    if (next == '\n') {
      buffer[got - 1] = '\n';
    } else if (next != EOF) {
      std::ungetc(next, file);
    }
  }
  size_t out = 0;
  // Compacts the buffer in place, which works because out never gets ahead of in. The four
  // characters a, CR, LF, b become three, and the byte left over is zeroed. A CR is dropped only
  // when an LF follows and is kept, so a chunk that was read never shrinks to nothing.
  for (size_t in = 0; in < got; ++in) {
    if (buffer[in] == '\r' && in + 1 < got && buffer[in + 1] == '\n') continue;
    buffer[out++] = buffer[in];
  }
  std::memset(buffer + out, 0, got - out);  // the text ends where the conversion ended
  return out;
}

std::string JoinLines(std::initializer_list<const char*> lines) {
  std::string page;
  bool first = true;
  for (const char* line : lines) {
    // CR LF goes between lines and not after the last one; an empty string in the list therefore
    // gives a blank line.
    if (!first) page += "\r\n";
    first = false;
    page += line;
  }
  return page;
}

std::string MaintenancePage(const char* title, const char* heading, const char* sentence) {
  // The title argument must also open the html and head elements, since only their closing tags
  // stand in this list.
  return JoinLines({title, "", "<meta name=\"robots\" content=\"noindex\">",
                    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=iso-8859-1\">",
                    "<META Http-Equiv=\"Cache-Control\" Content=\"no-cache\">",
                    "<META Http-Equiv=\"Pragma\" Content=\"no-cache\">",
                    "<META Http-Equiv=\"Expires\" Content=\"0\">", "</head>", "", "<body>", "",
                    heading, "", "<p><strong>succeeded</strong></p>", "", sentence, "",
                    "</body></html>"});
}

}  // namespace

void LoadAccessDeniedTemplate() {
  // Clearing comes first so that a failed open leaves an empty template and not the previous text.
  AccessDeniedTemplate.clear();
  const std::string path = CurrentSettings()->AccessForbiddenPageTemplateFilename;
  FILE* file = FopenRegularNoFollow(path.c_str(), "r");
  if (file == nullptr) {
    DebugOnlyMsg("GetFilterVersion: error loading template file");
    return;
  }
  // The buffer is larger than the 512 bytes requested per read and is zeroed each round, so strlen
  // finds a terminator even after a full chunk.
  char buffer[1024];
  while (true) {
    std::memset(buffer, 0, sizeof buffer);
    size_t got = ReadTextChunk(file, buffer, kTemplateChunk);
    // Zero means end of file or a read error; both end the loop and keep the text gathered so far.
    if (got == 0) break;
    size_t textLength = std::strlen(buffer);
    DebugOnlyMsg("GetFilterVersion: ret_value: %i, strlen(buffer): %i", 1,
                 static_cast<int>(textLength));
    AccessDeniedTemplate.append(buffer, textLength);
  }
  std::fclose(file);
}

ClientPage PrepareBufferForClient(const std::string& templateText, const char* url,
                                  const char* infectionName, const char* hostName,
                                  const char* hostIp) {
  DebugOnlyMsg("PrepareBufferForClient: start replacing variables");
  std::string result;
  try {
    result = templateText;
    ReplaceAll(result, "$(Url)", EscapeHtml(url));
    ReplaceAll(result, "$(InfectionName)", EscapeHtml(infectionName));
    ReplaceAll(result, "$(HostName)", EscapeHtml(hostName));
    ReplaceAll(result, "$(HostIp)", EscapeHtml(hostIp));
  } catch (const std::bad_alloc&) {
    // The page returned here has no buffer and tests false, which is how a caller recognises the
    // failure.
    return {};
  }
  DebugOnlyMsg("PrepareBufferForClient: finish replacing variables");
  DebugOnlyMsg("PrepareBufferForClient: lpBuffer should have %zu bytes (calling new char[..])",
               result.size());
  DebugOnlyMsg("PrepareBufferForClient: calling new char[..]");
  ClientPage page;
  // At least one byte is requested, so an empty template still gives a page that tests true, with
  // dwLength 0.
  page.pBuffer.reset(new (std::nothrow) char[result.size() > 0 ? result.size() : 1]);
  if (!page) return page;
  DebugOnlyMsg("PrepareBufferForClient: calling sResult.length()");
  page.dwLength = static_cast<uint32_t>(result.size());
  DebugOnlyMsg("PrepareBufferForClient: calling memcpy");
  std::memcpy(page.pBuffer.get(), result.data(), result.size());
  DebugOnlyMsg("PrepareBufferForClient: returning lpBuffer");
  return page;
}

bool SendPageToClientOnlyWriteClient(HTTP_FILTER_CONTEXT* pfc, uint32_t statusCode,
                                     const char* header, uint32_t* headerLength, const char* body,
                                     uint32_t* bodyLength) {
  // The longest phrases in the table have 29 characters; with a three-digit code the line takes 44
  // and its terminator, so 64 is enough.
  char statusLine[64];
  std::snprintf(statusLine, sizeof statusLine, "HTTP/1.0 %u %s\r\n", statusCode,
                GetReasonPhrase(statusCode));
  const size_t statusLength = std::strlen(statusLine);
  // A part whose text or length pointer is null counts as empty and is left out.
  const size_t headLength = header != nullptr && headerLength != nullptr ? *headerLength : 0;
  const size_t pageLength = body != nullptr && bodyLength != nullptr ? *bodyLength : 0;
  // For status 403 the line has 24 bytes, so a header of 100 and a body of 500 give a total of
  // 624.
  const size_t total = statusLength + headLength + pageLength;
  DebugOnlyMsg(
      "SendPageToClientOnlyWriteClient: Return ContentLen: %zu bytes is enough for %zu bytes "
      "(dwSize=%zu)",
      total, total, total);

  // One zeroed buffer sized to the whole response; header and body end at their length
  // or at a zero byte.
  std::string response(total, '\0');
  std::memcpy(response.data(), statusLine, statusLength);
  // strncpy stops at a zero byte and fills the rest of its range with zeros. The body's place
  // follows from the given header length, not from where the header text ended.
  if (headLength > 0) std::strncpy(response.data() + statusLength, header, headLength);
  if (pageLength > 0) std::strncpy(response.data() + statusLength + headLength, body, pageLength);
  DebugOnlyMsg("SendPageToClientOnlyWriteClient: Length: %zu Return Content: \n%s", total,
               response.c_str());

  // WriteClient takes the byte count through this variable and may change it, so total is not
  // passed itself.
  DWORD written = static_cast<DWORD>(total);
  if (pfc->WriteClient(pfc, response.data(), &written, 0)) return true;
  DebugMsg("SendPageToClientOnlyWriteClient: error WriteClient %s", LastErrorText().c_str());
  return false;
}

const char* GetReasonPhrase(uint32_t statusCode) {
  for (const ReasonPhrase& row : kReasonPhrases) {
    // A code missing from the table ends the search early: 306 stops at the row for 400 and gets
    // "No Reason".
    if (row.code > statusCode) break;
    if (row.code == statusCode) return row.text;
  }
  return "No Reason";
}

const char* ReloadConfigPageText() {
  // Built on the first call and kept; C++ makes the initialisation of a local static run once even
  // when threads arrive together.
  static const std::string page = MaintenancePage(
      "<html><head><title>Reload config succeeded</title>", "<h2>Torvane Reload config</h2>",
      "<p>This indicates that the config are reloaded.</p>");
  return page.c_str();
}

const char* NewLogfilePageText() {
  static const std::string page =
      MaintenancePage("<html><head><title>Create new log file succeeded</title>",
                      "<h2>Torvane Create new logfile</h2>",
                      "<p>This indicates that the request was submitted for a fresh logfile.</p>");
  // The pointer refers to the static string, so it stays valid after the call and the caller must
  // not free it.
  return page.c_str();
}
