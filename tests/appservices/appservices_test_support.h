// Helpers of the application services tests: the shared temporary folder and
// file helpers, and the loopback HTTP(S) server
// (tests/appservices/http_test_server.py) with a certificate made at run time
// by the openssl command.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/ChildProgram.h"
#include "../support/TestSupport.h"
#include "../support/Timing.h"

extern char** environ;

namespace apptest {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RefCrc32;
using testsupport::SourceDir;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs a command line through /bin/sh (fixed texts of the test only).
inline int Run(const std::string& command) { return system(command.c_str()); }

// The loopback server process, started and stopped by the test.
class LoopbackServer {
 public:
  // withTls: also an HTTPS listener with a self-signed certificate for
  // "localhost" (no IP address in it) made now with the openssl command.
  explicit LoopbackServer(bool withTls) {
    std::vector<std::string> args = {"python3", SourceDir() + "/tests/appservices/http_test_server.py",
                                     dir_.file("ports")};
    if (withTls) {
      cert_ = dir_.file("cert.pem");
      const std::string key = dir_.file("key.pem");
      const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                              "-addext subjectAltName=DNS:localhost -keyout '" + key + "' -out '" +
                              cert_ + "' >/dev/null 2>&1";
      if (Run(cmd) != 0) ADD_FAILURE() << "openssl could not make the test certificate";
      args.push_back(cert_);
      args.push_back(key);
    }
    // Started: its ports file is there, or it ended.
    server_.reset(new testsupport::HelperProcess(args, dir_.file("ports")));
    std::istringstream ports(ReadFile(dir_.file("ports")));
    ports >> port_ >> tlsPort_;
    if (port_ <= 0) ADD_FAILURE() << "the loopback server did not start" << (server_->ended() ? " (it ended)" : "");
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string TlsBase(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(tlsPort_);
  }
  const std::string& CertFile() const { return cert_; }
  int Port() const { return port_; }
  // The server's count of requests seen for NAME (see /count/NAME), read
  // with a plain HTTP/1.0 GET of the test's own; -1 when it cannot be read.
  int Count(const std::string& name) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string req = "GET /count/" + name + " HTTP/1.0\r\n\r\n";
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
      }
    }
    close(fd);
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 4);
  }

 private:
  TempDir dir_;
  std::unique_ptr<testsupport::HelperProcess> server_;  // ended before dir_ goes
  int port_ = 0;
  int tlsPort_ = 0;
  std::string cert_;
};

}  // namespace apptest
