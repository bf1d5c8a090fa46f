#include "host/proxy/origin_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

bool OriginTls::Init(const std::string& szTrustStore, std::string& szError) {
  struct stat st {};
  if (stat(szTrustStore.c_str(), &st) != 0) {
    szError = "cannot read the origin trust store " + szTrustStore + ": " + strerror(errno);
    return false;
  }
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!context_) {
    szError = "cannot make the origin TLS context";
    return false;
  }
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  static constexpr unsigned char kHttp11[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(context_.get(), kHttp11, sizeof(kHttp11) - 1);
  SSL_CTX_set_read_ahead(context_.get(), 1);
  SSL_CTX_set_mode(context_.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(context_.get(), SSL_OP_NO_RENEGOTIATION);
  const bool bFolder = S_ISDIR(st.st_mode);
  if ((bFolder ? SSL_CTX_load_verify_dir(context_.get(), szTrustStore.c_str())
               : SSL_CTX_load_verify_file(context_.get(), szTrustStore.c_str())) != 1) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    szError = "cannot load the origin trust store " + szTrustStore + ": " +
              (code != 0 && ERR_reason_error_string(code) ? ERR_reason_error_string(code)
                                                          : "no certificates");
    return false;
  }
  return true;
}

SSL* OriginTls::NewSession(const std::string& name) const {
  SSL* pSsl = SSL_new(context_.get());
  if (pSsl == nullptr) return nullptr;
  unsigned char bytes[16];
  const bool bIp =
      inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
  bool bOk = bIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pSsl), name.c_str()) == 1
                 : SSL_set_tlsext_host_name(pSsl, name.c_str()) == 1 &&
                       SSL_set1_host(pSsl, name.c_str()) == 1;
  if (!bOk) {
    ERR_clear_error();
    SSL_free(pSsl);
    return nullptr;
  }
  SSL_set_hostflags(pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set_connect_state(pSsl);
  return pSsl;
}
