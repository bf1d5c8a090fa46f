/*
 * Plays the ISAPI host in the test's own process: it calls HttpFilterProc with notifications and
 * answers the filter's callbacks from plain members. A test sets variables and request fields,
 * calls BeginRequest, then sends headers, raw data and the end of the request. Callbacks find
 * their host through ServerContext and report failure as a host does, by FALSE and the last error.
 * What the client would receive gathers in delivered_, whether it came from passed chunks,
 * WriteClient or the trickle.
 */
#include "tests/support/fake_host.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/held_response_trickle.h"
#include "platform/last_error.h"

ISAPI_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                  LPVOID pvNotification);

// The context holds this object's address, so the host has to stay where it was built while the
// filter uses it. The variables set here are defaults that a test may overwrite.
FakeHost::FakeHost() {
  context_.cb = sizeof context_;
  context_.Revision = HTTP_FILTER_REVISION;
  context_.ServerContext = this;
  context_.GetServerVariable = &GetServerVariableThunk;
  context_.AddResponseHeaders = &AddResponseHeadersThunk;
  context_.WriteClient = &WriteClientThunk;
  context_.AllocMem = &AllocMemThunk;
  context_.ServerSupportFunction = &ServerSupportThunk;
  SetServerVariable("REQUEST_METHOD", "GET");
  SetServerVariable("HTTP_PROXY_URI", "http://origin.test/file");
  SetServerVariable("REMOTE_ADDR", "127.0.0.1");
  SetServerVariable("REMOTE_USER", "");
  SetServerVariable("SERVER_NAME", "127.0.0.1");
}

void FakeHost::SetServerVariable(const std::string& name, const std::string& value) {
  variables_[name] = Variable{value, 0};
}

// lastError must not be 0, since 0 marks a readable variable and the filter would then get an
// empty string.
void FakeHost::FailServerVariable(const std::string& name, DWORD lastError) {
  variables_[name] = Variable{"", lastError};
}

void FakeHost::RemoveServerVariable(const std::string& name) { variables_.erase(name); }

namespace {

// The lower-case field name, without a colon at its end.
std::string FieldKey(std::string name) {
  // One colon is dropped, so "Content-Type:" and "content-type" share a key.
  if (!name.empty() && name.back() == ':') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

// From the first field set on, PreprocHeaders hands out GetHeader and SetHeader; until then both
// are null.
void FakeHost::SetRequestField(const std::string& name, const std::string& value) {
  requestFields_[FieldKey(name)] = value;
  headerFunctions_ = true;
}

// The marker keeps a missing field apart from one with an empty value.
std::string FakeHost::RequestField(const std::string& name) const {
  auto it = requestFields_.find(FieldKey(name));
  return it == requestFields_.end() ? "(none)" : it->second;
}

// Clears what belongs to one request. Request fields, other server variables and the write failure
// switch carry over to the next one.
void FakeHost::BeginRequest(const std::string& method, const std::string& url) {
  SetServerVariable("REQUEST_METHOD", method);
  SetServerVariable("HTTP_PROXY_URI", url);
  disabledMask_ = 0;
  // Trickle support describes the host, not the request, so it survives the reset.
  const bool trickles = trickle_.bSupported;
  trickle_ = Trickle();
  trickle_.bSupported = trickles;
  delivered_.clear();
  written_.clear();
  counts_.clear();
}

// A disabled notification neither reaches the filter nor counts, so NotificationCount tells how
// often the filter was really called.
DWORD FakeHost::Notify(DWORD notification, void* data) {
  if (IsDisabled(notification)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  counts_[notification]++;
  return HttpFilterProc(&context_, notification, data);
}

int FakeHost::NotificationCount(DWORD notification) const {
  auto it = counts_.find(notification);
  return it == counts_.end() ? 0 : it->second;
}

DWORD FakeHost::PreprocHeaders() {
  HTTP_FILTER_PREPROC_HEADERS headers{};
  if (headerFunctions_) {
    headers.GetHeader = &GetHeaderThunk;
    headers.SetHeader = &SetHeaderThunk;
  }
  return Notify(SF_NOTIFY_PREPROC_HEADERS, &headers);
}

BOOL FakeHost::GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  auto* self = static_cast<FakeHost*>(pfc->ServerContext);
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto it = self->requestFields_.find(FieldKey(name));
  if (it == self->requestFields_.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  // The size includes the terminating zero. For "gzip" it is 5: a null buffer or a size of 4
  // fails, with 5 written back so that the caller can retry.
  const DWORD needed = static_cast<DWORD>(it->second.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, it->second.c_str(), needed);
  *size = needed;
  return TRUE;
}

// An empty value removes the field, as ISAPI hosts do.
BOOL FakeHost::SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  auto* self = static_cast<FakeHost*>(pfc->ServerContext);
  if (name == nullptr || value == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (*value == '\0') {
    self->requestFields_.erase(FieldKey(name));
  } else {
    self->requestFields_[FieldKey(name)] = value;
  }
  return TRUE;
}

// The filter may change the bytes in place, point pvInData elsewhere or set cbInData to 0 to hold
// the chunk back. Once the notification is disabled, chunks go to the client untouched.
DWORD FakeHost::SendRawData(std::string_view chunk) {
  if (IsDisabled(SF_NOTIFY_SEND_RAW_DATA)) {
    delivered_.append(chunk);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  // The host's own buffer for the chunk, as a real host hands it over.
  std::vector<char> buffer(chunk.begin(), chunk.end());
  HTTP_FILTER_RAW_DATA raw{};
  raw.pvInData = buffer.data();
  raw.cbInData = static_cast<DWORD>(buffer.size());
  // Equal to cbInData, so the buffer has no spare room: a longer chunk needs memory of the
  // filter's own.
  raw.cbInBuffer = static_cast<DWORD>(buffer.size());
  DWORD status = Notify(SF_NOTIFY_SEND_RAW_DATA, &raw);
  // Reads raw again rather than buffer, since the filter may have replaced both pointer and
  // length. With any other status the chunk is not delivered.
  if (status == SF_STATUS_REQ_NEXT_NOTIFICATION && raw.cbInData > 0 && raw.pvInData != nullptr) {
    delivered_.append(static_cast<const char*>(raw.pvInData), raw.cbInData);
  }
  return status;
}

// chunkSize must be above 0 or the loop would not advance. Ten bytes in chunks of 4 go out as 4, 4
// and 2; an empty response sends no notification. The first status other than "next" ends the
// sending, as the filter has then ended the request.
DWORD FakeHost::SendResponse(std::string_view response, size_t chunkSize) {
  for (size_t offset = 0; offset < response.size(); offset += chunkSize) {
    DWORD status = SendRawData(response.substr(offset, chunkSize));
    if (status != SF_STATUS_REQ_NEXT_NOTIFICATION) return status;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD FakeHost::EndOfRequest() { return Notify(SF_NOTIFY_END_OF_REQUEST, nullptr); }

BOOL FakeHost::GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                      LPDWORD size) {
  auto* self = static_cast<FakeHost*>(pfc->ServerContext);
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Looked up exactly as written, unlike request fields, whose case does not matter.
  auto it = self->variables_.find(name);
  if (it == self->variables_.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  // Checked before the size, so a variable set to fail does so even when the filter only asks for
  // its length.
  if (it->second.error != 0) {
    SetLastError(it->second.error);
    return FALSE;
  }
  const std::string& value = it->second.value;
  DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL FakeHost::WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD length,
                                DWORD /*reserved*/) {
  auto* self = static_cast<FakeHost*>(pfc->ServerContext);
  if (length == nullptr || (buffer == nullptr && *length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (self->failWriteClient_) {
    SetLastError(ERROR_CONNECTION_ABORTED);
    return FALSE;
  }
  // written_ holds the filter's own output alone, while delivered_ mixes it with the passed chunks
  // in the order the client sees them. A failed write adds to neither.
  self->written_.append(static_cast<const char*>(buffer), *length);
  self->delivered_.append(static_cast<const char*>(buffer), *length);
  return TRUE;
}

BOOL FakeHost::ServerSupportThunk(HTTP_FILTER_CONTEXT* pfc, DWORD request, LPVOID data,
                                  ULONG_PTR ul1, ULONG_PTR /*ul2*/) {
  auto* self = static_cast<FakeHost*>(pfc->ServerContext);
  if (request == SF_REQ_DISABLE_NOTIFICATIONS) {
    // Bits add up over several calls and last until BeginRequest.
    self->disabledMask_ |= static_cast<DWORD>(ul1);
    return TRUE;
  }
  auto* trickle = static_cast<HTTP_FILTER_TRICKLE*>(data);
  Trickle& own = self->trickle_;
  // Without support, or with a structure of another size, the request ends in ERROR_NOT_SUPPORTED,
  // as on a host that does not know it. A known request that cannot be carried out, such as
  // feeding before arming, gives ERROR_INVALID_PARAMETER instead.
  if (request == SF_REQ_TRICKLE_HELD_RESPONSE && own.bSupported && trickle != nullptr &&
      trickle->cbSize == sizeof *trickle) {
    switch (trickle->dwAction) {
      case TRICKLE_ARM:
        // Arming again drops what was fed and sent before. The fresh value replaces bSupported
        // too, so it is set once more.
        own = Trickle();
        own.bSupported = own.bArmed = true;
        own.dwAfterMs = trickle->dwAfterMs;
        own.dwEveryMs = trickle->dwEveryMs;
        own.cbPiece = trickle->cbPiece;
        return TRUE;
      case TRICKLE_FEED:
        if (!own.bArmed) break;
        // Only stored here; nothing reaches the client until the test calls TrickleNow.
        own.fed.append(static_cast<const char*>(trickle->pvData), trickle->cbData);
        return TRUE;
      case TRICKLE_STOP:
        if (!own.bArmed) break;
        own.bArmed = false;
        // Tells the filter how many of the fed bytes the client already has, so that it can carry
        // on from there.
        trickle->cbSent = static_cast<DWORD>(own.cbSent);
        return TRUE;
      default:
        break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// Stands in for the timer: each round is one piece, and the delays given on arming are recorded
// but not waited for. With a 40-byte head, 15 body bytes and cbPiece 10, three rounds send 40, 10
// and 5 bytes and return 55.
size_t FakeHost::TrickleNow(int pieces) {
  size_t sent = 0;
  for (int i = 0; i < pieces && trickle_.bArmed && trickle_.cbSent < trickle_.fed.size(); ++i) {
    size_t piece = trickle_.cbPiece;
    if (trickle_.cbSent == 0) {
      const size_t head = trickle_.fed.find("\r\n\r\n");
      // The head goes out whole as the first piece, so nothing is sent until its closing blank
      // line has been fed.
      if (head == std::string::npos) break;
      piece = head + 4;
    }
    piece = std::min(piece, trickle_.fed.size() - trickle_.cbSent);
    delivered_.append(trickle_.fed, trickle_.cbSent, piece);
    trickle_.cbSent += piece;
    sent += piece;
  }
  return sent;
}

BOOL FakeHost::AddResponseHeadersThunk(HTTP_FILTER_CONTEXT*, LPSTR, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// The block stays an element of allocations_, so the host owns it and the filter must not free it.
LPVOID FakeHost::AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  auto* self = static_cast<FakeHost*>(pfc->ServerContext);
  self->allocations_.emplace_back(size);
  return self->allocations_.back().data();
}
