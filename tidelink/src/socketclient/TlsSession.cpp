// TLS client session over a connected TCP socket (OpenSSL).
#include "TlsSession.h"

#include <platform/file_reader.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// A CA file is a few certificates; a bundle of the whole public trust
// store is about 200 KiB.
constexpr size_t kMaxCaFileSize = 4u << 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for the socket to become readable or writable, as OpenSSL asked.
// Waits for the socket; a wake-up of abort (when given) ends the wait: false.
bool WaitFor(int socket, bool forWrite, int64_t deadline, const plat::Waker* abort = nullptr) {
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                   {abort ? abort->Fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left));
    if (r > 0) return (p[1].revents & POLLIN) == 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string LastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection failed";
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  return text;
}

bool IsIpLiteral(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own socket BIO
// writes with write(), which raises SIGPIPE in the host application when
// the broker has closed the connection.
int NoSigWrite(BIO* bio, const char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int NoSigRead(BIO* bio, char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long NoSigCtrl(BIO* bio, int cmd, long num, void* ptr) {
  (void)bio;
  (void)num;
  (void)ptr;
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int NoSigCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* NewNoSigMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tidelink socket");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, NoSigWrite);
  BIO_meth_set_read(method, NoSigRead);
  BIO_meth_set_ctrl(method, NoSigCtrl);
  BIO_meth_set_create(method, NoSigCreate);
  return method;
}

// Made once and never freed by the exit handlers: a socket thread still
// reads through it until the library's unload stops that thread, which at
// process exit comes after those handlers. An unload that is not a process
// exit frees it (CTlsSession::ReleaseProcessObjects). Both trivially
// destroyed.
std::mutex g_methodMutex;
BIO_METHOD* g_method = nullptr;

BIO_METHOD* NoSigMethod() {
  std::lock_guard<std::mutex> lock(g_methodMutex);
  if (g_method == nullptr) g_method = NewNoSigMethod();
  return g_method;
}

// The certificates (and CRLs) of a PEM file into the context's store, one
// block at a time, so that loading gives up when the deadline passes: a
// bundle of the whole public trust store is some hundred certificates, and
// parsing them all takes seconds on a loaded machine. The file is read
// through the one reader: opened without blocking and only as a regular
// file, so a FIFO named as CA file is refused at once. *why receives what
// was wrong with the file, without its path.
enum class PemLoad { kLoaded, kTimedOut, kFailed };

PemLoad LoadPemFile(SSL_CTX* ctx, const std::string& path, int64_t deadline, std::string* why) {
  std::string pem;
  if (plat::ReadFileBytes(path, &pem, kMaxCaFileSize, why) != 0) {
    // The reader's reason is "<path>: <what>".
    const std::string prefix = path + ": ";
    if (why->compare(0, prefix.size(), prefix) == 0) why->erase(0, prefix.size());
    return PemLoad::kFailed;
  }
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  if (!bio) {
    *why = LastSslError();
    return PemLoad::kFailed;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (;;) {
    if (NowMs() >= deadline) return PemLoad::kTimedOut;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) != ERR_LIB_PEM || ERR_GET_REASON(e) != PEM_R_NO_START_LINE) {
        *why = "not PEM: " + LastSslError();
        return PemLoad::kFailed;
      }
      ERR_clear_error();  // no block left
      break;
    }
    const std::string kind = name;
    const unsigned char* p = data;
    bool ok = true;
    if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || kind == PEM_STRING_X509_TRUSTED) {
      X509* cert = kind == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, length)
                                                   : d2i_X509(nullptr, &p, length);
      ok = cert != nullptr && X509_STORE_add_cert(store, cert) == 1;
      X509_free(cert);
      if (ok) ++added;
    } else if (kind == PEM_STRING_X509_CRL) {
      X509_CRL* crl = d2i_X509_CRL(nullptr, &p, length);
      ok = crl != nullptr && X509_STORE_add_crl(store, crl) == 1;
      X509_CRL_free(crl);
    }  // other blocks (keys) have no place in a trust store
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) {
      *why = "bad certificate: " + LastSslError();
      return PemLoad::kFailed;
    }
  }
  if (added == 0) {
    *why = "no PEM certificate in it";
    return PemLoad::kFailed;
  }
  return PemLoad::kLoaded;
}

// True when the folder holds a certificate under its subject-hash name
// ("1a2b3c4d.0"), the names OpenSSL looks certificates up by.
bool HasHashedNames(const char* folder) {
  DIR* d = ::opendir(folder);
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    size_t hex = 0;
    while (hex < 8 && std::isxdigit(static_cast<unsigned char>(n[hex]))) ++hex;
    if (hex == 8 && n[8] == '.' && std::isdigit(static_cast<unsigned char>(n[9]))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The system trust store, as OpenSSL's default paths name it (the
// SSL_CERT_DIR and SSL_CERT_FILE settings, else the built-in folder and
// bundle). The folder costs nothing now: certificates are looked up there
// by subject hash while a chain is verified. The bundle file is parsed
// now, by the deadline; it is left out where the folder holds hashed
// names and no SSL_CERT_FILE setting names it. Missing folder or bundle
// are no error, as with OpenSSL's own default paths: verifying then fails.
// False only when the deadline passed.
bool UseSystemTrustStore(SSL_CTX* ctx, int64_t deadline) {
  const char* dirSetting = std::getenv(X509_get_default_cert_dir_env());
  const char* folder = dirSetting != nullptr ? dirSetting : X509_get_default_cert_dir();
  const char* fileSetting = std::getenv(X509_get_default_cert_file_env());
  if (folder != nullptr && *folder != '\0') SSL_CTX_load_verify_dir(ctx, folder);
  ERR_clear_error();
  if (fileSetting == nullptr && folder != nullptr && HasHashedNames(folder)) return true;
  const char* bundle = fileSetting != nullptr ? fileSetting : X509_get_default_cert_file();
  std::string why;
  return bundle == nullptr || LoadPemFile(ctx, bundle, deadline, &why) != PemLoad::kTimedOut;
}

}  // namespace

void CTlsSession::PrepareProcess() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

void CTlsSession::ReleaseProcessObjects() {
  std::lock_guard<std::mutex> lock(g_methodMutex);
  if (g_method != nullptr) BIO_meth_free(g_method);
  g_method = nullptr;
}

CTlsSession::CTlsSession() : m_ctx(nullptr), m_ssl(nullptr), m_socket(-1) {}

CTlsSession::~CTlsSession() {
  std::lock_guard<std::mutex> g(m_lock);
  Free();
}

void CTlsSession::Free() {
  if (m_ssl != nullptr) SSL_free(m_ssl);
  if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
  m_ssl = nullptr;
  m_ctx = nullptr;
  m_socket = -1;
}

bool CTlsSession::Handshake(int socket, const std::string& host, const std::string& caFile,
                            unsigned timeoutMs, std::string* error, const plat::Waker* abort) {
  // The time limit covers the whole handshake, the set-up included (loading
  // the CA store may take a while).
  const int64_t deadline = NowMs() + timeoutMs;
  std::lock_guard<std::mutex> g(m_lock);
  Free();
  m_caRefusal.clear();
  ERR_clear_error();
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Free();
    return false;
  };
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (m_ctx == nullptr) return fail(LastSslError());
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) {
    if (!UseSystemTrustStore(m_ctx, deadline)) return fail("handshake timed out");
  } else {
    std::string why;
    switch (LoadPemFile(m_ctx, caFile, deadline, &why)) {
      case PemLoad::kLoaded: break;
      case PemLoad::kTimedOut: return fail("handshake timed out");
      case PemLoad::kFailed:
        m_caRefusal = why;
        return fail("cannot load CA file " + caFile + ": " + why);
    }
  }
  m_ssl = SSL_new(m_ctx);
  if (m_ssl == nullptr) return fail(LastSslError());
  SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The certificate must name the host we connected to.
  X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail("bad address");
  } else {
    if (host.empty() || SSL_set1_host(m_ssl, host.c_str()) != 1) return fail("bad host name");
    SSL_set_tlsext_host_name(m_ssl, host.c_str());
  }
  BIO_METHOD* method = NoSigMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return fail(LastSslError());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  SSL_set_bio(m_ssl, bio, bio);  // the session owns the BIO from here on
  m_socket = socket;
  for (;;) {
    int r = SSL_connect(m_ssl);
    if (r == 1) break;
    int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(socket, e == SSL_ERROR_WANT_WRITE, deadline, abort))
        return fail("handshake timed out");
      continue;
    }
    long verify = SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK) {
      return fail(std::string("certificate not accepted: ") +
                  X509_verify_cert_error_string(verify));
    }
    return fail(LastSslError());
  }
  if (SSL_get_verify_result(m_ssl) != X509_V_OK || SSL_get0_peer_certificate(m_ssl) == nullptr) {
    return fail("certificate not accepted");
  }
  return true;
}

long CTlsSession::Read(void* buffer, size_t length) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_ssl == nullptr) return kError;
  if (length == 0) return kWouldBlock;
  size_t got = 0;
  int r = SSL_read_ex(m_ssl, buffer, length, &got);
  if (r == 1) return static_cast<long>(got);
  int e = SSL_get_error(m_ssl, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kWouldBlock;
  if (e == SSL_ERROR_ZERO_RETURN) return kClosed;
  return e == SSL_ERROR_SYSCALL ? kClosed : kError;
}

long CTlsSession::WriteAll(const void* data, size_t length, unsigned timeoutMs,
                           const plat::Waker* abort) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t sent = 0;
  const int64_t deadline = NowMs() + timeoutMs;
  while (sent < length) {
    int socket;
    int e;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_ssl == nullptr) return -1;
      socket = m_socket;
      size_t n = 0;
      int r = SSL_write_ex(m_ssl, p + sent, length - sent, &n);
      if (r == 1) {
        sent += n;
        continue;
      }
      e = SSL_get_error(m_ssl, r);
      ERR_clear_error();
    }
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
    // Wait outside the lock so that the reader can go on meanwhile.
    if (!WaitFor(socket, e == SSL_ERROR_WANT_WRITE, deadline, abort)) return -1;
  }
  return static_cast<long>(sent);
}

void CTlsSession::Shutdown() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_ssl != nullptr) {
    SSL_shutdown(m_ssl);  // non-blocking socket: sends close_notify, does not wait
    ERR_clear_error();
  }
  Free();
}
