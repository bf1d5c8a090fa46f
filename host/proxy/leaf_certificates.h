// The certificates webproxy shows the clients whose CONNECT it intercepts: a leaf per
// host name, minted on the fly and signed by the proxy's CA, every leaf on the one key
// of the process (ECDSA P-256, made at the start: a key per host would cost a key
// generation per new host). The per-host TLS contexts are kept in a bounded LRU cache;
// a context whose leaf is about to expire is made anew when it is found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/proxy/openssl_handles.h"

class LeafCertificates {
 public:
  static constexpr size_t kDefaultContexts = 1024;

  explicit LeafCertificates(size_t cMaxContexts = kDefaultContexts) : cMax_(cMaxContexts) {}
  ~LeafCertificates();
  LeafCertificates(const LeafCertificates&) = delete;
  LeafCertificates& operator=(const LeafCertificates&) = delete;

  // Takes the CA (its certificate and the key that matches it) and makes the leaf key;
  // dwDays: how long a leaf is valid. False with the reason in szError.
  bool Init(OpenSslPtr<X509> ca, OpenSslPtr<EVP_PKEY> caKey, uint32_t dwDays, std::string& szError);

  // A server session for a client whose CONNECT named host (a name or an IP address):
  // it presents the leaf for host, or for the name the client's SNI gives when that
  // differs. *pszName (which must outlive the handshake) is host, then the SNI's name.
  // Null when no leaf can be made.
  SSL* NewSession(const std::string& host, std::string* pszName);

  // A leaf for name (DNS name or IP address), valid from an hour back for the days set.
  OpenSslPtr<X509> Mint(std::string_view name) const;
  size_t CachedContexts();

  // A name fit for a leaf: a host name of letters, digits, '-', '_' and '.', or an IP
  // address; lower-cased. False for anything else.
  static bool NormalizeName(std::string_view text, std::string& name);

 private:
  struct Cached {
    std::string name;
    OpenSslPtr<SSL_CTX> context;
    time_t notAfter;
  };
  // The context of name's leaf, with a reference of the caller's.
  SSL_CTX* ContextFor(const std::string& name);
  OpenSslPtr<SSL_CTX> MakeContext(const std::string& name, time_t* pNotAfter) const;
  static int OnServerName(SSL* pSsl, int* pAlert, void* pArg);

  const size_t cMax_;
  OpenSslPtr<X509> ca_;
  OpenSslPtr<EVP_PKEY> caKey_;
  OpenSslPtr<EVP_PKEY> leafKey_;
  uint32_t dwDays_ = 30;
  std::mutex mutex_;
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Cached>::iterator> byName_;
};
