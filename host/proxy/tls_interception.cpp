#include "host/proxy/tls_interception.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool ReadTextFile(const std::string& szPath, const char* szWhat, std::string& text,
                  std::string& szError) {
  std::ifstream in(szPath, std::ios::binary);
  if (!in) {
    szError = std::string("cannot read the ") + szWhat + " " + szPath + ": " + strerror(errno);
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}

std::string OpenSslReason(const char* szDefault) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* szReason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return szReason != nullptr ? szReason : szDefault;
}

// No passphrase is asked for: an encrypted key fails to load.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

bool ReadPrivateKeyFile(const std::string& szPath, std::string& text, std::string& szError) {
  int fd = open(szPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    szError = "cannot read the CA key " + szPath + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    szError = "the CA key " + szPath + " is not a file";
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    szError = "the CA key " + szPath + " may be read or written by others than its owner (mode " +
              mode + "); make it its owner's only: chmod 600 " + szPath;
    return false;
  }
  text.clear();
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      szError = "cannot read the CA key " + szPath + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

bool TlsInterception::Load(const ProxyOptions& options, std::string& szError) {
  std::string certText;
  std::string keyText;
  if (!ReadTextFile(options.szTlsCaCert, "CA certificate", certText, szError) ||
      !ReadPrivateKeyFile(options.szTlsCaKey, keyText, szError))
    return false;
  OpenSslPtr<BIO> certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
  OpenSslPtr<X509> ca(PEM_read_bio_X509(certBio.get(), nullptr, NoPassphrase, nullptr));
  if (!ca) {
    szError = "the CA certificate " + options.szTlsCaCert +
              " is no PEM certificate: " + OpenSslReason("no certificate");
    return false;
  }
  OpenSslPtr<BIO> keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  OpenSslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr));
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key) {
    szError = "the CA key " + options.szTlsCaKey +
              " is no PEM private key without a passphrase: " + OpenSslReason("no key");
    return false;
  }
  if (!leaves_.Init(std::move(ca), std::move(key), options.dwTlsLeafDays, szError)) {
    szError = options.szTlsCaCert + ": " + szError;
    return false;
  }
  if (!options.szTlsBypass.empty()) {
    std::string text;
    if (!ReadTextFile(options.szTlsBypass, "bypass list", text, szError)) return false;
    if (!bypass_.Parse(text, szError)) {
      szError = "the bypass list " + options.szTlsBypass + ", " + szError;
      return false;
    }
  }
  return origins_.Init(options.szTlsOriginCa, szError);
}
