// The parts of webproxy's TLS interception that need no connection: the bypass list,
// the names leaves are made for, the leaves themselves and their contexts' cache, the
// targets inside an intercepted connection.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <ctime>

#include "host/proxy/leaf_certificates.h"
#include "host/proxy/target_uri.h"
#include "host/proxy/tls_bypass_list.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_pki.h"

namespace {

TEST(TlsBypassList, PatternsMatchTheirHostsOnly) {
  TlsBypassList list;
  std::string szError;
  ASSERT_TRUE(
      list.Parse("# pinned\n  Bank.Example  \n*.pinned.test\n.both.test # and below\n"
                 "192.0.2.7\n\n::1\n",
                 szError))
      << szError;
  struct Case {
    const char* szHost;
    bool bMatches;
  };
  for (const Case& c :
       {Case{"bank.example", true}, Case{"BANK.EXAMPLE.", true}, Case{"www.bank.example", false},
        Case{"a.pinned.test", true}, Case{"a.b.pinned.test", true}, Case{"pinned.test", false},
        Case{"xpinned.test", false}, Case{"both.test", true}, Case{"x.both.test", true},
        Case{"192.0.2.7", true}, Case{"192.0.2.70", false}, Case{"::1", true}, Case{"", false}})
    EXPECT_EQ(list.Matches(c.szHost), c.bMatches) << c.szHost;
  for (const char* szBad : {"a b.test\n", "*.\n", "x..y\n", "*\n", "a/b\n", "ok.test\nbad!\n"}) {
    TlsBypassList bad;
    EXPECT_FALSE(bad.Parse(szBad, szError)) << szBad;
    EXPECT_EQ(bad.Size(), 0u);
  }
  EXPECT_TRUE(list.Parse("ok.test\nbad!\n", szError) == false && szError.find("line 2") == 0)
      << szError;
}

TEST(LeafCertificates, NamesFitForALeaf) {
  struct Case {
    const char* szText;
    const char* szName;  // null: refused
  };
  for (const Case& c : {Case{"Example.COM", "example.com"}, Case{"example.com.", "example.com"},
                        Case{"[::1]", "::1"}, Case{"127.0.0.1", "127.0.0.1"},
                        Case{"under_score.test", "under_score.test"}, Case{"", nullptr},
                        Case{"a,IP:1.2.3.4", nullptr}, Case{"a b", nullptr}, Case{"..", nullptr},
                        Case{".a", nullptr}, Case{"a\nb", nullptr}}) {
    std::string name;
    bool bOk = LeafCertificates::NormalizeName(c.szText, name);
    EXPECT_EQ(bOk, c.szName != nullptr) << c.szText;
    if (bOk && c.szName != nullptr) {
      EXPECT_EQ(name, c.szName);
    }
  }
  // An address with a NUL inside is none (the rest would be cut off).
  std::string name;
  EXPECT_FALSE(LeafCertificates::NormalizeName(std::string("[::\0#]", 6), name));
}

OpenSslPtr<X509> ReadCert(const std::string& path) {
  OpenSslPtr<BIO> bio(BIO_new_file(path.c_str(), "r"));
  return OpenSslPtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

OpenSslPtr<EVP_PKEY> ReadKey(const std::string& path) {
  OpenSslPtr<BIO> bio(BIO_new_file(path.c_str(), "r"));
  return OpenSslPtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string SubjectAltName(X509* pCert) {
  OpenSslPtr<BIO> out(BIO_new(BIO_s_mem()));
  int at = X509_get_ext_by_NID(pCert, NID_subject_alt_name, -1);
  if (at < 0) return "";
  X509V3_EXT_print(out.get(), X509_get_ext(pCert, at), 0, 0);
  char* pData = nullptr;
  long cb = BIO_get_mem_data(out.get(), &pData);
  return std::string(pData, static_cast<size_t>(cb));
}

// Leaves name their host in the subjectAltName (an IP address as such), are signed by
// the CA, valid from an hour back for the days set, each with a serial of its own, all
// on one key.
TEST(LeafCertificates, LeavesAreSignedForTheirNameOnOneKey) {
  LeafCertificates leaves(2);
  std::string szError;
  ASSERT_TRUE(leaves.Init(ReadCert(TestPkiFile("proxy-ca.pem")),
                          ReadKey(TestPkiFile("proxy-ca.key")), 7, szError))
      << szError;
  OpenSslPtr<X509> ca = ReadCert(TestPkiFile("proxy-ca.pem"));
  OpenSslPtr<X509> byName = leaves.Mint("www.example.test");
  OpenSslPtr<X509> byIp = leaves.Mint("192.0.2.1");
  OpenSslPtr<X509> again = leaves.Mint("www.example.test");
  ASSERT_TRUE(byName && byIp && again);
  EXPECT_EQ(SubjectAltName(byName.get()), "DNS:www.example.test");
  EXPECT_EQ(SubjectAltName(byIp.get()), "IP Address:192.0.2.1");
  EXPECT_EQ(X509_verify(byName.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_check_issued(ca.get(), byName.get()), X509_V_OK);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(byName.get()), X509_get0_serialNumber(again.get())),
      0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(byName.get()), X509_get0_pubkey(byIp.get())), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(byName.get())), EVP_PKEY_EC);
  const time_t now = time(nullptr);
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(byName.get()),
                 X509_get0_notAfter(byName.get()));
  EXPECT_EQ(days * 86400 + seconds, 7 * 86400 + 3600);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(byName.get()), nullptr), 0);
  time_t anHourAgo = now - 3500;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(byName.get()), &anHourAgo), 0);

  // The cache keeps its bound; a session for a name not fit for a leaf is none.
  std::string name;
  for (const char* szHost : {"a.test", "b.test", "c.test", "b.test"}) {
    SSL* pSsl = leaves.NewSession(szHost, &name);
    ASSERT_NE(pSsl, nullptr);
    EXPECT_EQ(name, szHost);
    SSL_free(pSsl);
  }
  EXPECT_EQ(leaves.CachedContexts(), 2u);
  EXPECT_EQ(leaves.NewSession("bad name", &name), nullptr);
}

TEST(LeafCertificates, ACaKeyOfAnotherCaIsRefused) {
  LeafCertificates leaves;
  std::string szError;
  EXPECT_FALSE(leaves.Init(ReadCert(TestPkiFile("proxy-ca.pem")),
                           ReadKey(TestPkiFile("origin-ca.key")), 30, szError));
  EXPECT_NE(szError.find("does not belong"), std::string::npos) << szError;
}

TEST(InterceptedTarget, PathsAndTheSitesOwnUrlsOnly) {
  TargetUri site;
  site.szHost = "127.0.0.1";
  site.wPort = 8443;
  site.bTls = true;
  site.szTlsName = "www.example.test";
  site.szAuthority = "www.example.test:8443";
  struct Case {
    const char* szTarget;
    const char* szUrl;  // null: refused
  };
  for (const Case& c :
       {Case{"/a/b?c=d", "https://www.example.test:8443/a/b?c=d"},
        Case{"/x#frag", "https://www.example.test:8443/x"},
        Case{"https://WWW.example.test:8443/p", "https://www.example.test:8443/p"},
        Case{"https://www.example.test:8443", "https://www.example.test:8443/"},
        Case{"https://www.example.test/p", nullptr}, Case{"https://other.test:8443/p", nullptr},
        Case{"http://www.example.test:8443/p", nullptr}, Case{"*", nullptr},
        Case{"www.example.test:8443", nullptr}, Case{"", nullptr}}) {
    TargetUri uri;
    std::string szError;
    bool bOk = ParseInterceptedTarget(c.szTarget, site, uri, szError);
    EXPECT_EQ(bOk, c.szUrl != nullptr) << c.szTarget;
    if (bOk && c.szUrl != nullptr) {
      EXPECT_EQ(UrlOf(uri), c.szUrl);
      EXPECT_EQ(uri.szHost, "127.0.0.1");
    }
  }
  TargetUri plain;
  plain.szHost = "127.0.0.1";
  plain.wPort = 8443;
  EXPECT_EQ(OriginKeyOf(plain), "http://127.0.0.1:8443");
  EXPECT_EQ(OriginKeyOf(site), "https://www.example.test@127.0.0.1:8443");
  site.szTlsName = "127.0.0.1";
  EXPECT_EQ(OriginKeyOf(site), "https://127.0.0.1:8443");
}

}  // namespace
