// What a client's TLS side hands webproxy's interception, on any bytes: the first line
// is a server name (SNI, or a CONNECT's host), the second a request target inside the
// intercepted connection, the rest a bypass list. No fault, no leak; a name taken for
// a leaf is lower case and holds nothing a certificate or a log could misread; a target
// taken stays on the site.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/proxy/leaf_certificates.h"
#include "host/proxy/target_uri.h"
#include "host/proxy/tls_bypass_list.h"

namespace {

std::string_view Line(std::string_view& data) {
  size_t end = data.find('\n');
  std::string_view line = data.substr(0, end);
  data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  std::string_view data(reinterpret_cast<const char*>(pData), cb);
  std::string_view sni = Line(data);
  std::string_view target = Line(data);

  std::string name;
  if (LeafCertificates::NormalizeName(sni, name)) {
    if (name.empty() || name.size() > 253) abort();
    for (char c : name) {
      bool bFit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == ':';
      if (!bFit) abort();
    }
  }

  TlsBypassList list;
  std::string szError;
  if (list.Parse(data, szError)) {
    list.Matches(sni);
    list.Matches(name);
  } else if (list.Size() != 0 || szError.empty()) {
    abort();
  }

  TargetUri site;
  site.szHost = "127.0.0.1";
  site.wPort = 8443;
  site.bTls = true;
  site.szTlsName = "site.test";
  site.szAuthority = "site.test:8443";
  TargetUri uri;
  if (ParseInterceptedTarget(target, site, uri, szError)) {
    const std::string url = UrlOf(uri);
    if (url.rfind("https://site.test:8443/", 0) != 0 || uri.szHost != site.szHost) abort();
  }
  return 0;
}
