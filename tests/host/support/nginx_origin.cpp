/*
 * Writes a configuration for a single-process nginx, starts it as a child and waits until its port
 * accepts a connection. Start chooses the port and sets the folder that Url and RequestsFor work
 * from, so both are useful only after it has returned true. Requests are counted from the access
 * log on disk. Stop ends the child, and the destructor calls it too.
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

NginxOrigin::~NginxOrigin() { Stop(); }

void NginxOrigin::Stop() {
  child_.Signal(SIGTERM);
  child_.Wait(10000);
}

bool NginxOrigin::Start(const std::string& root, const std::string& folder) {
  szFolder_ = folder;
  mkdir(folder.c_str(), 0700);
  // The port is free when asked; another process may take it before nginx binds
  // it, so a failed start tries another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ListenOnLoopback(wPort_);
    close(fd);
    std::ostringstream conf;
    // With the daemon and master process off, the started child is the server itself, so the
    // signal and the wait in Stop reach it directly.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder
         << "/nginx.pid;\nerror_log " << folder << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  include /etc/nginx/mime.types;\n  access_log " << folder
         << "/access.log;\n  client_body_temp_path " << folder << "/body;\n  proxy_temp_path "
         << folder << "/proxy;\n  fastcgi_temp_path " << folder << "/fastcgi;\n  uwsgi_temp_path "
         << folder << "/uwsgi;\n  scgi_temp_path " << folder << "/scgi;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n    listen 127.0.0.1:" << wPort_ << ";\n    root " << root
         << ";\n  }\n}\n";
    WriteWholeFile(folder + "/nginx.conf", conf.str());
    if (!child_.Start({"/usr/sbin/nginx", "-p", folder, "-c", folder + "/nginx.conf", "-e",
                       folder + "/error.log"},
                      {}, folder + "/stdout", folder + "/stderr"))
      return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A child that exits early, such as one that could not bind, ends the wait before the 10
    // seconds are over.
    while (std::chrono::steady_clock::now() < deadline && child_.Running()) {
      RawClient probe(wPort_);
      if (probe.Connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
  }
  return false;
}

std::string NginxOrigin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(wPort_) + path;
}

int NginxOrigin::RequestsFor(const std::string& path) const {
  std::istringstream log(ReadWholeFile(szFolder_ + "/access.log"));
  std::string line;
  int count = 0;
  while (std::getline(log, line)) {
    // The spaces make this an exact match of the target: "/a" counts "GET /a HTTP/1.1" but neither
    // "/ab" nor "/a?x=1".
    if (line.find(" " + path + " HTTP/") != std::string::npos) ++count;
  }
  return count;
}
