// TLS client session over a connected TCP socket (OpenSSL).
//
// The peer's certificate chain is verified against the system trust store,
// or against a given CA file for brokers with a private CA, and the
// certificate must name the host that was connected to (DNS name or IP
// address). The socket is used non-blocking; reads never wait.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/waker.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class CTlsSession {
 public:
  enum : long { kClosed = 0, kError = -1, kWouldBlock = -2 };

  CTlsSession();
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  // Frees what the sessions of the process share (the socket's BIO
  // method): the library's unload when the process goes on, with no
  // session left. Never called at process exit, where a socket thread may
  // still use it while the exit handlers run.
  static void ReleaseProcessObjects();
  // Called once when the library loads: initialises OpenSSL without its
  // exit handler, so that the exit handlers of a process ending without
  // PassThruClose do not clean OpenSSL up under a session whose socket
  // thread still runs (the library's unload stops it afterwards). When the
  // process had initialised OpenSSL before, its own choice stands.
  static void PrepareProcess();

  // Runs the client handshake on the connected socket; it ends by
  // timeoutMs, loading the trust store included. Making the context comes
  // first and is CPU work that cannot be cut short (OpenSSL's tables; a few
  // ms, longer under load). caFile empty: the system trust store, looked up
  // by hash in its folder while verifying where it can be; a bundle file
  // (caFile, or SSL_CERT_FILE) is parsed a certificate at a time and gives
  // up at the limit. False (with a reason: "handshake timed out" at the
  // limit) when the handshake fails or the certificate does not verify for
  // host, or when abort (when given) is woken. One handshake per session
  // at a time; it may be called again, which ends the previous session.
  bool Handshake(int socket, const std::string& host, const std::string& caFile,
                 unsigned timeoutMs, std::string* error = nullptr,
                 const plat::Waker* abort = nullptr);
  // What was wrong with the CA file when the last Handshake refused it (as
  // "not a regular file (a FIFO)", "larger than 4194304 bytes", "no PEM
  // certificate in it"); empty when it was loaded or none was given. Read
  // by the thread that ran the handshake.
  const std::string& CaFileRefusal() const { return m_caRefusal; }
  // One read without waiting: bytes (> 0), kClosed, kError or kWouldBlock.
  long Read(void* buffer, size_t length);
  // Writes every byte, waiting for room at most timeoutMs; the count or -1.
  // Writers must be serialised by the caller; reads may run meanwhile.
  long WriteAll(const void* data, size_t length, unsigned timeoutMs,
                const plat::Waker* abort = nullptr);
  // Sends the close notification (best effort, no wait) and frees the session.
  void Shutdown();
  bool Active() const { return m_ssl != nullptr; }

 private:
  void Free();

  std::mutex m_lock;  // one OpenSSL call on the session at a time
  SSL_CTX* m_ctx;
  SSL* m_ssl;
  int m_socket;
  std::string m_caRefusal;
};
