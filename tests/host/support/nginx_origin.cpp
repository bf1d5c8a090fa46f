/*
 * Runs nginx as a child process that serves one folder over plain HTTP and, per requested leaf,
 * over TLS. Start picks the ports, writes them into a generated nginx.conf and polls the plain
 * port until it accepts. The URL methods read the ports that Start stored, and the request count
 * comes from the access log in the same folder, so both need a successful Start first.
 */
#include "tests/host/support/nginx_origin.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_pki.h"

NginxOrigin::~NginxOrigin() { Stop(); }

void NginxOrigin::Stop() {
  // SIGTERM is nginx's fast shutdown: it does not wait for open connections to finish, as SIGQUIT
  // would.
  child_.Signal(SIGTERM);
  child_.Wait(10000);
}

bool NginxOrigin::Start(const std::string& root, const std::string& folder,
                        const std::vector<std::string>& tlsLeaves) {
  szFolder_ = folder;
  // Makes one level only, so the parent must exist. The result is not checked, which lets a folder
  // that is already there be used again.
  mkdir(folder.c_str(), 0700);
  // The ports are free when asked (all held open at once, so that they differ);
  // another process may take one before nginx binds it, so a failed start tries
  // other ones.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<int> held = {ListenOnLoopback(wPort_)};
    // Indexing the map creates the leaf's entry, and the call fills in its port; the server blocks
    // below and TlsPort read it from there.
    for (const std::string& leaf : tlsLeaves) held.push_back(ListenOnLoopback(tlsPorts_[leaf]));
    for (int fd : held) close(fd);
    std::ostringstream tls;
    for (const std::string& leaf : tlsLeaves) {
      // nginx 1.22 offers TLS 1.3 only when asked, and would make clients retry their
      // key share for P-384.
      tls << "  server {\n    listen 127.0.0.1:" << tlsPorts_[leaf]
          << " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_ecdh_curve X25519:prime256v1;"
             "\n    ssl_certificate "
          << TestPkiFile(leaf + ".pem") << ";\n    ssl_certificate_key "
          << TestPkiFile(leaf + ".key") << ";\n    root " << root
          << ";\n    # Text files compressed on request come chunked.\n"
             "    location ~ \\.txt$ { gzip on; gzip_types text/plain; gzip_min_length 0; }\n  }\n";
    }
    std::ostringstream conf;
    // With daemon off the started process stays the child that Stop signals. The temp paths lie in
    // folder, so nginx does not need its system directories. The high keepalive_requests keeps
    // nginx from closing a long-lived connection because of its request count.
    conf << "daemon off;\nmaster_process " << (bForLoad_ ? "on" : "off") << ";\nworker_processes "
         << (bForLoad_ ? 2 : 1) << ";\npid " << folder << "/nginx.pid;\nerror_log " << folder
         << "/error.log;\n"
         << "events { worker_connections " << (bForLoad_ ? 8192 : 256) << "; }\n"
         << (bForLoad_ ? "worker_rlimit_nofile 20000;\n" : "")
         << "http {\n  include /etc/nginx/mime.types;\n  access_log "
         << (bForLoad_ ? std::string("off") : folder + "/access.log")
         << ";\n  client_body_temp_path " << folder << "/body;\n  proxy_temp_path " << folder
         << "/proxy;\n  fastcgi_temp_path " << folder << "/fastcgi;\n  uwsgi_temp_path " << folder
         << "/uwsgi;\n  scgi_temp_path " << folder << "/scgi;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n    listen 127.0.0.1:" << wPort_ << ";\n    root " << root << ";\n  }\n"
         << tls.str() << "}\n";
    WriteWholeFile(folder + "/nginx.conf", conf.str());
    // -e names the error log for messages from before the configuration is read.
    if (!child_.Start({"/usr/sbin/nginx", "-p", folder, "-c", folder + "/nginx.conf", "-e",
                       folder + "/error.log"},
                      {}, folder + "/stdout", folder + "/stderr"))
      return false;
    if (WaitUntilAccepting(child_, wPort_)) return true;
    Stop();
  }
  return false;
}

std::string NginxOrigin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(wPort_) + path;
}

uint16_t NginxOrigin::TlsPort(const std::string& leaf) const {
  // find, unlike operator[], adds no entry for an unknown leaf; the answer is then 0, and TlsUrl
  // would carry port 0.
  auto it = tlsPorts_.find(leaf);
  return it == tlsPorts_.end() ? 0 : it->second;
}

std::string NginxOrigin::TlsUrl(const std::string& leaf, const std::string& host,
                                const std::string& path) const {
  return "https://" + host + ":" + std::to_string(TlsPort(leaf)) + path;
}

int NginxOrigin::RequestsFor(const std::string& path) const {
  std::istringstream log(ReadWholeFile(szFolder_ + "/access.log"));
  std::string line;
  int count = 0;
  while (std::getline(log, line)) {
    // The space before and " HTTP/" after make the whole request target match: "/a.txt" counts
    // "GET /a.txt HTTP/1.1", but not "/b/a.txt" or "/a.txt?x=1". nginx logs a request when it
    // ends, so one still running is not counted.
    if (line.find(" " + path + " HTTP/") != std::string::npos) ++count;
  }
  return count;
}
