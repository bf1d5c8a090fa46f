#include "host/proxy/leaf_certificates.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

namespace {

constexpr long kHourSeconds = 3600;
constexpr unsigned char kHttp11[] = "\x08http/1.1";

// ALPN: only HTTP/1.1 is spoken inside; a client that offers nothing else (h2 only)
// gets no protocol and speaks HTTP/1.1 by default.
int SelectAlpn(SSL*, const unsigned char** ppOut, unsigned char* pcbOut, const unsigned char* pIn,
               unsigned cbIn, void*) {
  unsigned char* pOut = nullptr;
  if (SSL_select_next_proto(&pOut, pcbOut, kHttp11, sizeof(kHttp11) - 1, pIn, cbIn) ==
          OPENSSL_NPN_NEGOTIATED &&
      *pcbOut == 8) {
    *ppOut = pOut;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool IsIpAddress(const std::string& name) {
  unsigned char bytes[16];
  // inet_pton reads up to a NUL: a name with one inside is no address.
  if (name.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

bool AddExtension(X509* pCert, X509V3_CTX* pContext, int nid, const char* szValue) {
  OpenSslPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, pContext, nid, szValue));
  return ext && X509_add_ext(pCert, ext.get(), -1) == 1;
}

}  // namespace

LeafCertificates::~LeafCertificates() = default;

bool LeafCertificates::Init(OpenSslPtr<X509> ca, OpenSslPtr<EVP_PKEY> caKey, uint32_t dwDays,
                            std::string& szError) {
  if (X509_check_private_key(ca.get(), caKey.get()) != 1) {
    ERR_clear_error();
    szError = "the CA key does not belong to the CA certificate";
    return false;
  }
  ca_ = std::move(ca);
  caKey_ = std::move(caKey);
  dwDays_ = dwDays;
  leafKey_.reset(EVP_EC_gen("P-256"));
  if (!leafKey_) {
    szError = "cannot make the leaf key";
    return false;
  }
  // One leaf at the start shows that the CA can sign.
  if (!Mint("localhost")) {
    ERR_clear_error();
    szError = "the CA cannot sign a leaf certificate";
    return false;
  }
  return true;
}

bool LeafCertificates::NormalizeName(std::string_view text, std::string& name) {
  name.assign(text);
  if (!name.empty() && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  if (IsIpAddress(name)) return true;
  if (name.front() == '.' || name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

OpenSslPtr<X509> LeafCertificates::Mint(std::string_view nameView) const {
  const std::string name(nameView);
  OpenSslPtr<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // A random positive serial of 127 bits.
  OpenSslPtr<BIGNUM> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return nullptr;
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHourSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(dwDays_) * 86400) ==
          nullptr)
    return nullptr;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
  // A common name only where it fits one (64 characters); the names are in the
  // subjectAltName.
  if (name.size() <= 64)
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  if (X509_set_pubkey(cert.get(), leafKey_.get()) != 1) return nullptr;

  // The subjectAltName built as such, not from a text OpenSSL would parse.
  OpenSslPtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* pName = GENERAL_NAME_new();
  if (!names || pName == nullptr) {
    GENERAL_NAME_free(pName);
    return nullptr;
  }
  if (IsIpAddress(name)) {
    ASN1_OCTET_STRING* pIp = a2i_IPADDRESS(name.c_str());
    if (pIp == nullptr) {
      GENERAL_NAME_free(pName);
      return nullptr;
    }
    GENERAL_NAME_set0_value(pName, GEN_IPADD, pIp);
  } else {
    ASN1_IA5STRING* pDns = ASN1_IA5STRING_new();
    if (pDns == nullptr || ASN1_STRING_set(pDns, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(pDns);
      GENERAL_NAME_free(pName);
      return nullptr;
    }
    GENERAL_NAME_set0_value(pName, GEN_DNS, pDns);
  }
  sk_GENERAL_NAME_push(names.get(), pName);
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return nullptr;

  X509V3_CTX context;
  X509V3_set_ctx(&context, ca_.get(), cert.get(), nullptr, nullptr, 0);
  if (!AddExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), &context, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), &context, NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), &context, NID_authority_key_identifier, "keyid"))
    return nullptr;
  if (X509_sign(cert.get(), caKey_.get(), EVP_sha256()) == 0) return nullptr;
  return cert;
}

OpenSslPtr<SSL_CTX> LeafCertificates::MakeContext(const std::string& name,
                                                  time_t* pNotAfter) const {
  OpenSslPtr<X509> leaf = Mint(name);
  if (!leaf) return nullptr;
  OpenSslPtr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), leafKey_.get()) != 1)
    return nullptr;
  SSL_CTX_set_alpn_select_cb(context.get(), SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(context.get(), OnServerName);
  SSL_CTX_set_tlsext_servername_arg(context.get(), const_cast<LeafCertificates*>(this));
  // No resumption: a ticket would be made for every connection and rarely used.
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context.get(), 0);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // Records read ahead: one read of the socket takes what has arrived.
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const ASN1_TIME* pNotAfterTime = X509_get0_notAfter(leaf.get());
  struct tm when {};
  *pNotAfter = ASN1_TIME_to_tm(pNotAfterTime, &when) == 1 ? timegm(&when) : 0;
  return context;
}

SSL_CTX* LeafCertificates::ContextFor(const std::string& name) {
  const time_t now = time(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byName_.find(name);
    if (found != byName_.end()) {
      if (found->second->notAfter > now + kHourSeconds) {
        lru_.splice(lru_.begin(), lru_, found->second);
        SSL_CTX_up_ref(found->second->context.get());
        return found->second->context.get();
      }
      lru_.erase(found->second);
      byName_.erase(found);
    }
  }
  // Signing takes a fraction of a millisecond: outside the lock.
  time_t notAfter = 0;
  OpenSslPtr<SSL_CTX> made = MakeContext(name, &notAfter);
  if (!made) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX* pContext = made.get();
  SSL_CTX_up_ref(pContext);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byName_.find(name);
  if (found != byName_.end()) {
    // Another connection made one meanwhile: this one replaces it.
    lru_.erase(found->second);
    byName_.erase(found);
  }
  lru_.push_front(Cached{name, std::move(made), notAfter});
  byName_[name] = lru_.begin();
  while (lru_.size() > cMax_) {
    byName_.erase(lru_.back().name);
    lru_.pop_back();
  }
  return pContext;
}

SSL* LeafCertificates::NewSession(const std::string& host, std::string* pszName) {
  std::string name;
  if (!NormalizeName(host, name)) return nullptr;
  SSL_CTX* pContext = ContextFor(name);
  if (pContext == nullptr) return nullptr;
  SSL* pSsl = SSL_new(pContext);
  SSL_CTX_free(pContext);  // the session holds its own reference
  if (pSsl == nullptr) return nullptr;
  *pszName = std::move(name);
  SSL_set_app_data(pSsl, pszName);
  SSL_set_accept_state(pSsl);
  return pSsl;
}

int LeafCertificates::OnServerName(SSL* pSsl, int* pAlert, void* pArg) {
  auto* pSelf = static_cast<LeafCertificates*>(pArg);
  auto* pszName = static_cast<std::string*>(SSL_get_app_data(pSsl));
  const char* szSni = SSL_get_servername(pSsl, TLSEXT_NAMETYPE_host_name);
  // Without SNI the leaf is the CONNECT authority's.
  if (szSni == nullptr || pszName == nullptr) return SSL_TLSEXT_ERR_OK;
  std::string sni;
  if (!NormalizeName(szSni, sni)) {
    *pAlert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (sni == *pszName) return SSL_TLSEXT_ERR_OK;
  SSL_CTX* pContext = pSelf->ContextFor(sni);
  if (pContext == nullptr) {
    *pAlert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  SSL_set_SSL_CTX(pSsl, pContext);
  SSL_CTX_free(pContext);
  *pszName = std::move(sni);
  return SSL_TLSEXT_ERR_OK;
}

size_t LeafCertificates::CachedContexts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lru_.size();
}
