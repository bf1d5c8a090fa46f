// CONNECT: after the request-header notification, a blind tunnel between the
// client and the authority it names.
#include "host/proxy/client_connection.h"
#include "host/proxy/error_pages.h"
#include "host/proxy/host_log.h"
#include "host/proxy/socket_io.h"
#include "host/proxy/tunnel.h"

ClientConnection::Next ClientConnection::Tunnel(const RequestHead& head) {
  TargetUri uri;
  std::string szError;
  if (!ParseConnectAuthority(head.szTarget, uri, szError)) return ErrorPage(400, szError);
  bool bReused = false;
  unsigned uErrorStatus = 502;
  CloseOrigin();
  if (!OpenOrigin(uri, bReused, uErrorStatus, szError)) return ErrorPage(uErrorStatus, szError);

  static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  req_.uStatus = 200;
  if (!SendToClient(kEstablished, sizeof kEstablished - 1)) {
    CloseOrigin();
    return Next::Close;
  }
  std::string pending(clientIn_.Data());
  clientIn_.Clear();
  TunnelOutcome outcome = RelayTunnel(clientFd_, origin_.native_handle(), pending,
                                      options_.dwTunnelTimeoutMs, shared_.abortFd);
  req_.cbToClient += outcome.cbToClient;
  if (outcome.bTimedOut)
    HostLog("client %s: tunnel to %s closed after %s without traffic", szClient_.c_str(),
            uri.szAuthority.c_str(), SecondsText(options_.dwTunnelTimeoutMs).c_str());
  CloseOrigin();
  return Next::Close;
}
