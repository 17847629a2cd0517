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
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "appservices/CFltfDBUtil.h"
#include "common/SafeFifo.h"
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
};

// libcurl write function: appends size x count bytes to the std::string
// passed as write data.
size_t CurlWriteCallback(char* data, size_t size, size_t count, void* userData);

class CCurl_Util : public CFltfDBUtil {
 public:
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

  // Settings as read (or defaulted) by the constructor.
  std::string GetPostURL() const { return m_strPostURL; }
  std::string GetDownloadBaseURL();
  std::string GetCAFile() const { return m_strCAFile; }
  std::string& HttpSSLText() { return m_strHttpSSL; }
  std::string& HttpRespWaitText() { return m_strHttpRespWait; }

 protected:
  class CPutgetThreadAdapter {
   public:
    explicit CPutgetThreadAdapter(CCurl_Util* owner) : m_pOwner(owner) {}
    void operator()() { m_pOwner->CurlPutgetThread(); }

   private:
    CCurl_Util* m_pOwner;
  };
  class CDowloadServiceThreadAdapter {
   public:
    explicit CDowloadServiceThreadAdapter(CCurl_Util* owner) : m_pOwner(owner) {}
    void operator()() { m_pOwner->HttpDowloadService(); }

   private:
    CCurl_Util* m_pOwner;
  };

  void CurlPutgetThread();
  void Http_PutGet(const HttpRequestItem& item);
  void HttpDowloadService();
  bool DownloadFile(int32_t timeout, bool httpSSL, const std::string& baseOverride,
                    const std::string& remotePath, const std::string& localPath,
                    std::string& error);
  bool HttpFileDownLoad(int32_t timeout, bool httpSSL, const std::string& url,
                        const std::string& localPath, std::string& error);
  bool LocalFileExists(const std::string& path);

  // Common easy-handle options; abortFlag ends a running transfer when it
  // turns false.
  void SetCommonOptions(void* curl, int32_t timeout, const std::string& url, std::string* reply,
                        const std::atomic<bool>* runFlag);
  // One GET of url with the common options: reply gets the body, result the
  // transfer's CURLcode (a failure is reported on stderr) and status the
  // HTTP status (0 unless the transfer succeeded). False when no easy handle
  // could be made.
  bool PerformGet(int32_t timeout, const std::string& url, const std::atomic<bool>* runFlag,
                  std::string& reply, int& result, long& status);

  std::string m_strDownloadBaseURL;
  std::string m_strPostURL;
  std::string m_strHttpSSL;
  std::string m_strHttpRespWait;
  std::string m_strCAFile;
  boost::mutex m_mutex;  // held by the worker around each request
  HANDLE m_hRequestEvent = nullptr;
  std::atomic<bool> m_bRun{false};
  boost::thread m_worker;
  CSafeFifo<HttpRequestItem> m_requestQueue;

  std::atomic<bool> m_bDownloadRunning{false};
  std::atomic<bool> m_bDownloadContinue{true};  // false: end the download pass
  CSafeFifo<std::string> m_statusQueue;
  boost::thread m_downloadThread;
  std::mutex m_downloadMutex;  // guards the list and the download base URL
  std::list<std::pair<std::string, DownloadRecord>> m_downloadList;
};
