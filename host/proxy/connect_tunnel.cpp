// CONNECT: after the request-header notification, a blind tunnel between the
// client and the authority it names.
#include <algorithm>

#include "host/common/host_log.h"
#include "host/common/option_values.h"
#include "host/proxy/client_connection.h"
#include "host/proxy/error_pages.h"
#include "host/proxy/tunnel.h"

// Every refusal before the 200 goes back through HostError, while the client still expects an HTTP
// answer. Once the 200 is out, the bytes belong to the tunnel, so a later failure can only end in
// a close.
Task<RequestEnd> ClientConnection::Tunnel(const RequestHead& head) {
  TargetUri uri;
  std::string szError;
  if (!ParseConnectAuthority(head.szTarget, uri, szError)) co_return HostError(400, szError);
  const std::vector<uint16_t>& ports = options_.connectPorts;
  // The port must be listed in connectPorts; an empty list refuses every CONNECT.
  if (std::find(ports.begin(), ports.end(), uri.wPort) == ports.end())
    co_return HostError(
        403, "CONNECT to port " + std::to_string(uri.wPort) + " is not allowed by this proxy");
  LinkOutcome open = co_await origin_.Open(uri, true, options_.dwConnectTimeoutMs);
  if (!open.bOk) co_return HostError(open.uErrorStatus, open.szReason);

  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  req_.uStatus = 200;
  if (!co_await SendToClient(kEstablished)) {
    origin_.Close();
    co_return RequestEnd::As(RequestEnd::Kind::ClientGone);
  }
  // A client may send tunnel bytes right behind its CONNECT head. They already sit in clientIn_,
  // so they are copied out before Clear and given to the relay, or the origin would miss them.
  std::string pending(clientIn_.Data());
  clientIn_.Clear();
  TunnelOutcome outcome =
      co_await RelayTunnel(io_, client_, origin_.Socket(), pending, options_.dwTunnelTimeoutMs);
  req_.cbToClient += outcome.cbToClient;
  if (outcome.bTimedOut)
    HostLog("client %s: tunnel to %s closed after %s without traffic", szClient_.c_str(),
            uri.szAuthority.c_str(), SecondsText(options_.dwTunnelTimeoutMs).c_str());
  origin_.Close();
  co_return RequestEnd::As(RequestEnd::Kind::Close);
}
