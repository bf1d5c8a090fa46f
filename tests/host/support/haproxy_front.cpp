/*
 * Runs HAProxy as a child process for a test. Each try takes a port, writes a configuration for
 * it, starts the child and polls the port until it accepts; a child that does not get there is
 * stopped before the next try.
 */
#include "tests/host/support/haproxy_front.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/host/support/raw_client.h"
#include "tests/host/support/test_origin.h"
#include "tests/support/test_files.h"

HaproxyFront::~HaproxyFront() { Stop(); }

void HaproxyFront::Stop() {
  child_.Signal(SIGTERM);
  child_.Wait(10000);
}

bool HaproxyFront::Start(const std::string& folder, const std::vector<uint16_t>& servers) {
  mkdir(folder.c_str(), 0700);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The socket is opened only to learn a port number, and closed so that HAProxy can bind that
    // port.
    close(ListenOnLoopback(wPort_));
    std::ostringstream conf;
    // One thread: the turns of roundrobin are those of the connections' order.
    conf << "global\n  nbthread 1\n  maxconn 1000\n"
         << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n"
         << "  timeout server 120s\n"
         << "frontend proxies\n  bind 127.0.0.1:" << wPort_ << "\n  default_backend webproxies\n"
         << "backend webproxies\n  balance roundrobin\n";
    for (size_t i = 0; i < servers.size(); ++i) {
      conf << "  server proxy" << i << " 127.0.0.1:" << servers[i] << "\n";
    }
    WriteWholeFile(folder + "/haproxy.cfg", conf.str());
    // -db keeps HAProxy in the foreground, so child_ is the process that Stop signals.
    if (!child_.Start({"/usr/sbin/haproxy", "-db", "-f", folder + "/haproxy.cfg"}, {},
                      folder + "/stdout", folder + "/haproxy.log")) {
      return false;
    }
    if (WaitUntilAccepting(child_, wPort_)) return true;
    Stop();
  }
  return false;
}
