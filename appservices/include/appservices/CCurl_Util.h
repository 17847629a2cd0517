// HTTP client of the tool programs (libcurl).
//
// - POST service: HttpPutGet hands one request to the object's worker thread
//   and waits for that request's own reply.
// - HttpGet: a GET on the caller's thread.
// - Download service: fetches a list of files into local paths, checking
//   them by CRC-32.
// Every object reads its server settings from AppConfig.ini beside the
// program and writes the defaults there when they are missing. HTTPS always
// verifies the server's certificate and host name; [HTTP_SERVER] HttpCAFile
// may name the CA bundle of a server with a private CA.
//
// Bounded transfers. No reply, however large, slow or broken, can exhaust
// memory or hold a thread beyond its request's own time:
// - every reply body kept in memory (POST replies, GET bodies, error pages)
//   has a limit; a download streams to a temporary file beside its local
//   path (see CCheckedFileWriter) and has a limit of its own. A reply that
//   announces or delivers more fails the transfer with libcurl's text
//   "Maximum file size exceeded"; the limit is enforced in the write
//   callback, which never throws;
// - a transfer whose average speed stays below a floor for a while ends with
//   libcurl's time-out text ("Timeout was reached");
// - a POST whose caller gave up waiting is aborted at once by the progress
//   callback (the caller wakes the worker), so the next request starts
//   without waiting for the abandoned one; destroying the object aborts
//   running transfers the same way;
// - no exception crosses libcurl's C frames.
// The limits are settings of AppConfig.ini, section HTTP_SERVER, read by the
// constructor; an absent, empty or non-numeric value means the default:
//   HttpMaxReply       bytes of one reply kept in memory      default 16 MiB
//   HttpMaxDownload    bytes of one downloaded file           default 64 MiB
//                      (DownloadRecord::uMaxBytes, when not 0, replaces it
//                      for that file)
//   HttpLowSpeedLimit  bytes per second ...                   default 64
//   HttpLowSpeedTime   ... below which for this many seconds  default 30
//                      a transfer ends (0: no speed floor)
// SetTransferLimits changes them for later transfers of the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "appservices/CFltfDBUtil.h"
#include "common/SafeFifo.h"
#include "common/Worker.h"
#include "platform/winapi.h"

// The caller's request.
struct HttpRequest {
  int32_t nTimeout = 0;  // seconds for libcurl; the reply wait is nTimeout x 100 ms
  bool bHttpSSL = true;  // carried along; certificates are always verified
  std::string strURL;
  std::string strBody;
  std::string* pReply = nullptr;
};

// The completion of one queued request: its own reply event and its own
// reply and error texts. A requester that gave up marks it abandoned; the
// worker then drops the answer, so it can never answer another request.
struct HttpCompletion {
  HttpCompletion();
  ~HttpCompletion();
  HttpCompletion(const HttpCompletion&) = delete;
  HttpCompletion& operator=(const HttpCompletion&) = delete;

  HANDLE hReplyEvent;  // manual-reset, created unsignalled
  CSafeFifo<std::string> okQueue;
  CSafeFifo<std::string> errorQueue;
  std::atomic<bool> bAbandoned{false};
};

// Element of the request queue.
struct HttpRequestItem {
  bool bHttpSSL = true;
  std::string strURL;
  std::string strBody;
  int32_t nTimeout = 0;
  std::shared_ptr<HttpCompletion> pCompletion;
};

// One file of the download service.
struct DownloadRecord {
  uint32_t uFileCrc32 = 0;  // expected CRC-32 (CrcUtil::Crc32 form); 0: no check
  std::string strFileType;
  std::string strRemoteFileName;
  std::string strAppId;
  std::string strLocalPath;
  uint64_t uMaxBytes = 0;  // size limit of this file; 0: the object's HttpMaxDownload
};

// Limits of an object's transfers (see the top of this file).
struct CurlTransferLimits {
  static constexpr uint64_t kDefaultMaxReplyBytes = 16u * 1024u * 1024u;
  static constexpr uint64_t kDefaultMaxDownloadBytes = 64u * 1024u * 1024u;
  uint64_t nMaxReplyBytes = kDefaultMaxReplyBytes;        // 0: no limit
  uint64_t nMaxDownloadBytes = kDefaultMaxDownloadBytes;  // 0: no limit
  long nLowSpeedLimit = 64;                                // bytes per second
  long nLowSpeedTime = 30;                                 // seconds; 0: no floor
};

class CCheckedFileWriter;

// Where one transfer's body goes. Bytes go to pFile when it is set (and,
// when pEasy is set too, only while the reply's HTTP status is 200), else to
// pText. Each target takes at most its limit (0: no limit); a write beyond
// it sets bTooLarge and ends the transfer.
struct CurlReplySink {
  std::string* pText = nullptr;
  uint64_t nTextLimit = CurlTransferLimits::kDefaultMaxReplyBytes;
  CCheckedFileWriter* pFile = nullptr;
  uint64_t nFileLimit = 0;
  void* pEasy = nullptr;  // the CURL easy handle of the transfer
  uint64_t nTextBytes = 0;
  uint64_t nFileBytes = 0;
  bool bTooLarge = false;
  bool bWriteFailed = false;  // the file refused bytes, or memory ran out
};

// libcurl write function over a CurlReplySink passed as write data. Returns
// a short count (which ends the transfer) instead of ever throwing.
size_t CurlSinkWriteCallback(char* data, size_t size, size_t count, void* sink);

// libcurl write function: appends size x count bytes to the std::string
// passed as write data, up to CurlTransferLimits::kDefaultMaxReplyBytes in
// all; beyond that, or when memory runs out, it returns a short count
// (ending the transfer) instead of throwing.
size_t CurlWriteCallback(char* data, size_t size, size_t count, void* userData);

class CCurl_Util : public CFltfDBUtil {
 public:
  // What ends a running transfer early: the worker's run flag turning
  // false (the object is going away) or the abandoned flag turning true
  // (the caller gave up). Either pointer may be null.
  struct TransferControl {
    const tl::Worker* pRun = nullptr;
    const std::atomic<bool>* pAbandoned = nullptr;
  };
  // The process-wide object (created once, thread-safely; never deleted).
  static CCurl_Util* GetInstance();

  CCurl_Util();
  virtual ~CCurl_Util();
  CCurl_Util(const CCurl_Util&) = delete;
  CCurl_Util& operator=(const CCurl_Util&) = delete;

  // POST of body to URL on the worker thread; blocks until the reply or
  // until nTimeout x 100 ms (2000 x 100 ms for 0) have passed. True with the
  // server's reply; false with libcurl's error text, the lines of the
  // server's error page (or "Known Error From Remote Server!"), or "timeout".
  bool HttpPutGet(int32_t timeout, bool httpSSL, const std::string& url, const std::string& body,
                  std::string* reply);
  bool HttpPutGet(const HttpRequest& request);

  // GET on the caller's thread: true on HTTP 200 (body holds the reply, the
  // error text is cleared); false otherwise (another status puts the reply
  // into the error text; a transfer failure leaves both unchanged).
  bool HttpGet(int32_t timeout, bool httpSSL, const std::string& url, std::string* body,
               std::string* error);

  // Download service.
  void AddDownload(const std::string& remotePath, const DownloadRecord& record);
  // False when the list is empty or the service is already running.
  bool StartDownloadService();
  // False when the service is not running; else the oldest progress line
  // (or an empty text) and true.
  bool GetDownloadStatus(std::string& status);

  // Transfer limits (read from the settings by the constructor). Thread-
  // safe; a change applies to transfers that start afterwards.
  void SetTransferLimits(const CurlTransferLimits& limits);
  CurlTransferLimits GetTransferLimits() const;

  // Settings as read (or defaulted) by the constructor.
  std::string GetPostURL() const { return m_strPostURL; }
  std::string GetDownloadBaseURL();
  std::string GetCAFile() const { return m_strCAFile; }
  std::string& HttpSSLText() { return m_strHttpSSL; }
  std::string& HttpRespWaitText() { return m_strHttpRespWait; }

 protected:
  void CurlPutgetThread();
  void Http_PutGet(const HttpRequestItem& item);
  void HttpDowloadService();
  bool DownloadFile(int32_t timeout, bool httpSSL, const std::string& baseOverride,
                    const std::string& remotePath, const std::string& localPath,
                    std::string& error);
  bool HttpFileDownLoad(int32_t timeout, bool httpSSL, const std::string& url,
                        const std::string& localPath, std::string& error);
  bool LocalFileExists(const std::string& path);

  // Common easy-handle options: time-out, target, protocols, certificate
  // checks, size limit (maxBytes, 0: none), speed floor and the progress
  // callback over control.
  void SetCommonOptions(void* curl, int32_t timeout, const std::string& url, CurlReplySink* sink,
                        uint64_t maxBytes, const CurlTransferLimits& limits,
                        TransferControl* control);
  // One GET of url into sink: result the transfer's CURLcode (a failure is
  // reported on stderr; a reply beyond its limit counts as
  // CURLE_FILESIZE_EXCEEDED), status the HTTP status (0 unless the transfer
  // succeeded). False when no easy handle could be made.
  bool PerformGet(int32_t timeout, const std::string& url, const tl::Worker* runFlag,
                  CurlReplySink& sink, uint64_t maxBytes, int& result, long& status);

  std::string m_strDownloadBaseURL;
  std::string m_strPostURL;
  std::string m_strHttpSSL;
  std::string m_strHttpRespWait;
  std::string m_strCAFile;
  mutable std::mutex m_limitsMutex;
  CurlTransferLimits m_limits;
  void* m_pMulti = nullptr;  // the worker's CURLM handle; woken by callers that give up
  std::mutex m_mutex;  // held by the worker around each request
  HANDLE m_hRequestEvent = nullptr;
  // The request worker (woken by m_hRequestEvent and the multi handle);
  // its run flag also ends the caller-thread transfers of HttpGet.
  tl::Worker m_worker;
  CSafeFifo<HttpRequestItem> m_requestQueue;

  std::atomic<bool> m_bDownloadRunning{false};
  CSafeFifo<std::string> m_statusQueue;
  // A download pass; its run flag false ends the pass (destructor).
  tl::Worker m_downloadWorker;
  std::mutex m_downloadMutex;  // guards the list and the download base URL
  std::list<std::pair<std::string, DownloadRecord>> m_downloadList;
  std::atomic<uint64_t> m_nDownloadMaxBytes{0};  // the current file's own limit; 0: none
};
