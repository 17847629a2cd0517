/*
 * Serves the emulated device's end of the link: a pseudo-terminal and/or a loopback TCP listener,
 * all driven by one I/O thread that polls the descriptors, a wake eventfd and a timer heap. Bytes
 * from each endpoint are SLIP-decoded into frames, and every frame is recorded. A well-formed WRTE
 * is answered by the policy set for its command; when none applies, the first extension whose
 * OnRequest claims it answers, and otherwise the default policy does. Outgoing frames pass through
 * WriteAll, which takes or refuses each frame whole and leaves unsent bytes in a per-endpoint
 * backlog. Timers (delayed replies, Post, extensions' OnStart) run on the I/O thread after each
 * poll. Closes asked for by other threads are handed to that thread and waited for.
 */
#include "emulator/Emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tlemu {

// ------------------------------------------------------------------ policies

ReplyPolicy ReplyPolicy::Okay(const std::string& text) {
  ReplyPolicy p;
  p.kind = Kind::Okay;
  p.text = text;
  return p;
}
ReplyPolicy ReplyPolicy::OkayData(const Bytes& data) {
  ReplyPolicy p;
  p.kind = Kind::Okay;
  p.data = data;
  return p;
}
ReplyPolicy ReplyPolicy::Fail(const std::string& text) {
  ReplyPolicy p;
  p.kind = Kind::Fail;
  p.text = text;
  return p;
}
ReplyPolicy ReplyPolicy::Silent() {
  ReplyPolicy p;
  p.kind = Kind::Silent;
  return p;
}
// Adds n CRC-error replies to a policy. Apply sends them as FAIL kCrcErrorCommand before the
// policy's own reply, counted per command from SetPolicy.
ReplyPolicy ReplyPolicy::CrcErrors(int n, ReplyPolicy then) {
  then.crcErrors = n;
  return then;
}
// Same as CrcErrors, but the FAIL names command 0 instead of the request's command.
ReplyPolicy ReplyPolicy::CrcErrorsUnnamed(int n, ReplyPolicy then) {
  then.crcErrors = n;
  then.crcUnnamed = true;
  return then;
}
// The first n requests of the command are served as if no policy were set (TakePolicy counts them
// down). With After(1, CrcErrors(2, Okay())): request 1 gets the default reply, requests 2 and 3
// get CRC FAILs, request 4 gets OKAY.
ReplyPolicy ReplyPolicy::After(int n, ReplyPolicy then) {
  then.passFirst = n;
  return then;
}
ReplyPolicy ReplyPolicy::Delayed(uint32_t ms, ReplyPolicy p) {
  p.delayMs = ms;
  return p;
}
// The encoded reply waits in the endpoint's held queue and is sent only when the next frame
// arrives on that endpoint.
ReplyPolicy ReplyPolicy::Late(ReplyPolicy p) {
  p.late = true;
  return p;
}
ReplyPolicy ReplyPolicy::OtherCommand(uint32_t command, ReplyPolicy p) {
  p.otherCommand = true;
  p.replyCommand = command;
  return p;
}

// ------------------------------------------------------------------ internals

namespace {

using Clock = std::chrono::steady_clock;

// One link to the host: the pty master or one accepted TCP connection, shared through shared_ptr
// between the I/O thread, writers and timers.
struct Endpoint {
  LinkKind link = LinkKind::Pty;
  int connection = 0;
  int fd = -1;      // pty master or accepted socket; only the I/O thread closes it
  int holdFd = -1;  // the emulator's own pty slave descriptor
  // Set when a pty read reports end or error; Loop then stops polling that endpoint.
  std::atomic<bool> dead{false};
  std::mutex writeMu;
  Bytes out;  // bytes of accepted frames not yet taken by the host (under writeMu)
  SlipDecoder decoder{16384};
  std::deque<Bytes> held;  // late replies, I/O thread only
};

// Keeps the descriptor's other status flags and adds O_NONBLOCK; false when either fcntl fails.
bool SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// order breaks ties, so timers with the same due time run in the order they were scheduled.
struct Timer {
  Clock::time_point due;
  uint64_t order;
  std::function<void(Emulator&)> fn;
};

}  // namespace

struct Emulator::Impl {
  explicit Impl(Emulator* s) : self(s) {}

  Emulator* self;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::thread io;
  // Atomic because writers on any thread compare against it to learn whether they are the I/O
  // thread (WriteAll, RequestClose).
  std::atomic<std::thread::id> ioId{std::thread::id()};
  bool running = false;
  bool stopReq = false;
  bool closePtyReq = false;
  bool closeTcpReq = false;
  int wakeFd = -1;

  std::shared_ptr<Endpoint> pty;
  std::string ptyPath;
  int listenFd = -1;
  uint16_t tcpPort = 0;
  std::vector<std::shared_ptr<Endpoint>> conns;
  int nextConnection = 1;

  std::vector<RxRecord> records;
  uint64_t seq = 0;
  Bytes raw;
  uint64_t replies = 0;

  std::map<uint32_t, ReplyPolicy> policies;
  std::map<uint32_t, int> crcLeft;
  std::map<uint32_t, int> passLeft;  // requests still served as without a policy
  std::map<uint32_t, int> loseLeft;  // replies still to lose, per command
  // replies still to hold back, per command: how many, and by how long
  std::map<uint32_t, std::pair<int, uint32_t>> holdLeft;
  ReplyPolicy defaultPolicy;
  // While false, Loop asks poll for no POLLIN, so the host's bytes stay unread in the kernel.
  std::atomic<bool> reading{true};

  std::vector<std::shared_ptr<Extension>> exts;
  std::vector<Timer> timers;  // heap ordered by due time, then order
  uint64_t timerOrder = 0;
  std::atomic<bool> verbose{false};

  // Inverted comparison for the std heap functions: the front is the earliest due time, and among
  // equal times the lowest order.
  static bool TimerLater(const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  }

  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!verbose) return;
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "[emulator] ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
  }

  // Writing 1 to the eventfd makes Loop's poll return so it rebuilds its descriptor set and
  // timeout. A failed write is ignored.
  void Wake() {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      ssize_t r = write(wakeFd, &one, sizeof one);
      (void)r;
    }
  }

  // Caller holds mu.
  void EnsureThreadLocked() {
    if (running) return;
    // The eventfd is created once, kept across Stop and restart, and closed only by the
    // destructor.
    if (wakeFd < 0) wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stopReq = false;
    running = true;
    // Every extension's OnStart is queued as a timer due now, so it runs first on the new I/O
    // thread rather than on the caller's thread.
    for (auto& e : exts) {
      std::shared_ptr<Extension> ext = e;
      timers.push_back({Clock::now(), timerOrder++, [ext](Emulator& em) { ext->OnStart(em); }});
      std::push_heap(timers.begin(), timers.end(), TimerLater);
    }
    io = std::thread([this] { Loop(); });
  }

  // ---------------------------------------------------------------- writing
  // A frame is either taken whole or refused whole, so the byte stream the
  // host sees never holds a cut frame: what the descriptor does not take at
  // once waits in ep.out and goes out before anything written later (the
  // I/O thread sends it as soon as the descriptor takes more). A caller
  // other than the I/O thread waits up to 2 s for the backlog to drain,
  // which slows a fast producer down to the host's pace.
  static constexpr size_t kOutLimit = 1 << 20;

  // Caller holds ep.writeMu.
  static bool FlushLocked(Endpoint& ep) {
    // Writes until the backlog is empty or the descriptor is full. Example: 300 bytes pending,
    // write takes 200; they are erased, the next write gives EAGAIN, and 100 remain with true
    // returned. Any other error drops the backlog and returns false.
    while (!ep.out.empty()) {
      ssize_t n = ::write(ep.fd, ep.out.data(), ep.out.size());
      if (n > 0) {
        ep.out.erase(ep.out.begin(), ep.out.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      ep.out.clear();  // the descriptor failed: nothing more can go out
      return false;
    }
    return true;
  }

  // Loop asks for POLLOUT only when this is true; otherwise an always-writable descriptor would
  // wake poll at once each round.
  bool HasBacklog(Endpoint& ep) {
    std::lock_guard<std::mutex> lk(ep.writeMu);
    return ep.fd >= 0 && !ep.out.empty();
  }

  bool WriteAll(Endpoint& ep, const uint8_t* data, size_t size) {
    // The I/O thread must not wait below: it is the thread that drains backlogs when poll reports
    // POLLOUT.
    bool ioThread = std::this_thread::get_id() == ioId;
    std::unique_lock<std::mutex> lk(ep.writeMu);
    if (ep.fd < 0 || ep.dead) return false;
    if (!ioThread && !ep.out.empty()) {
      // Wait for the backlog first (bounded), so a producer cannot outrun the host.
      auto deadline = Clock::now() + std::chrono::milliseconds(2000);
      while (!ep.out.empty() && ep.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // The descriptor is copied and writeMu released while polling, so the I/O thread and a
        // close can use the endpoint meanwhile. ep.fd is rechecked after relocking.
        int fd = ep.fd;
        lk.unlock();
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 50 ms per round so that the 2 s deadline and a close are noticed soon.
        poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        lk.lock();
        if (ep.fd >= 0) FlushLocked(ep);
      }
      if (ep.fd < 0) return false;
    }
    // Example: 1,048,000 bytes pending plus a 1,000-byte frame gives 1,049,000 > 1,048,576, so
    // nothing is appended and false is returned. After the 2 s wait a frame can still be queued
    // behind a remaining backlog if it fits.
    if (ep.out.size() + size > kOutLimit) return false;  // refused whole
    ep.out.insert(ep.out.end(), data, data + size);
    bool ok = FlushLocked(ep);
    if (!ep.out.empty()) Wake();  // the I/O thread watches for room
    return ok;
  }

  // The endpoint list is copied under mu so the writes that follow run without holding mu.
  std::vector<std::shared_ptr<Endpoint>> Targets(Target t) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::shared_ptr<Endpoint>> out;
    if ((t == Target::All || t == Target::Pty) && pty) out.push_back(pty);
    if (t == Target::All || t == Target::Tcp)
      for (auto& c : conns) out.push_back(c);
    return out;
  }

  // False when there is no target. Every target is written even after one refuses, and one refusal
  // makes the result false.
  bool SendBytes(const Bytes& b, Target t) {
    auto eps = Targets(t);
    bool ok = !eps.empty();
    for (auto& ep : eps) ok = WriteAll(*ep, b.data(), b.size()) && ok;
    return ok;
  }

  // ---------------------------------------------------------------- closing (I/O thread or no thread)
  void DoClosePty() {
    std::shared_ptr<Endpoint> ep;
    {
      std::lock_guard<std::mutex> lk(mu);
      ep = pty;
      pty.reset();
      ptyPath.clear();
    }
    if (!ep) return;
    std::lock_guard<std::mutex> wl(ep->writeMu);
    if (ep->fd >= 0) close(ep->fd);
    if (ep->holdFd >= 0) close(ep->holdFd);
    ep->fd = ep->holdFd = -1;
    Log("pty closed");
  }

  // Listener and connections are taken out under mu and closed outside it. The port reads 0 from
  // then on.
  void DoCloseTcp() {
    std::vector<std::shared_ptr<Endpoint>> cs;
    int lfd;
    {
      std::lock_guard<std::mutex> lk(mu);
      cs.swap(conns);
      lfd = listenFd;
      listenFd = -1;
      tcpPort = 0;
    }
    if (lfd >= 0) close(lfd);
    for (auto& c : cs) CloseConn(*c);
  }

  void CloseConn(Endpoint& ep) {
    std::lock_guard<std::mutex> wl(ep.writeMu);
    if (ep.fd >= 0) close(ep.fd);
    ep.fd = -1;
  }

  // Runs a close on the I/O thread and waits for it.
  void RequestClose(bool* flag, void (Impl::*fn)()) {
    std::unique_lock<std::mutex> lk(mu);
    if (!running || std::this_thread::get_id() == ioId) {
      lk.unlock();
      (this->*fn)();
      return;
    }
    *flag = true;
    Wake();
    cv.wait(lk, [&] { return !*flag || !running; });
  }

  // ---------------------------------------------------------------- receiving
  void OnBytes(const std::shared_ptr<Endpoint>& ep, const uint8_t* data, size_t n) {
    if (ep->link == LinkKind::Pty) {
      std::lock_guard<std::mutex> lk(mu);
      raw.insert(raw.end(), data, data + n);
    }
    Bytes frame;
    for (size_t i = 0; i < n; ++i) {
      if (ep->decoder.Feed(data[i], frame)) {
        HandleFrame(ep, frame);
        frame.clear();
      }
    }
  }

  // Builds the request's record, stores it and, for a WRTE, takes its policy. It then answers, in
  // this order: held late replies, a damaged frame, an extension, the policy.
  void HandleFrame(const std::shared_ptr<Endpoint>& ep, const Bytes& frame) {
    ParsedFrame pf = ParseFrame(frame);
    Request req;
    RxRecord& r = req.rec;
    r.link = ep->link;
    r.connection = ep->connection;
    r.frame = frame;
    r.ok = pf.ok;
    r.problem = pf.problem;
    r.msg = pf.msg;
    r.when = Clock::now();
    // The request's policy is taken with its record, under one lock: a test
    // that saw the record and then changes the policy does not change how
    // this request is answered.
    const bool answered = pf.ok && r.msg.tag == kTagWrte;
    bool havePolicy = false;
    ReplyPolicy p;
    uint32_t key = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      r.seq = ++seq;
      records.push_back(r);
      if (answered) havePolicy = TakePolicy(r.msg, &p, &key);
    }
    cv.notify_all();
    Log("<- %s cmd=0x%X arg=0x%X addr=0x%X len=%u%s%s", TagName(r.msg.tag).c_str(), r.msg.command,
        r.msg.argument, r.msg.address, r.msg.length, r.ok ? "" : " DAMAGED: ", r.problem.c_str());

    // Replies held back for being late go out before anything else is answered.
    while (!ep->held.empty()) {
      Bytes b = std::move(ep->held.front());
      ep->held.pop_front();
      SendCounted(*ep, b);
    }

    // A damaged frame gets FAIL kCrcErrorCommand naming whatever command was parsed. Its channel
    // comes from the address if the header was read, else 0xF001. Neither policies nor extensions
    // see it.
    if (!pf.ok) {
      uint16_t ch = pf.headerSeen ? static_cast<uint16_t>(pf.msg.address & 0xFFFF) : 0xF001;
      Message f = MakeMessage(kTagFail, kCrcErrorCommand, pf.msg.command, ch, std::string(kCrcErrorText));
      SendCounted(*ep, SlipEncode(Serialize(f)));
      return;
    }
    // Well-formed frames other than WRTE are only recorded.
    if (!answered) return;
    // Extensions are asked only when no policy applies, in the order they were added. The list is
    // copied so OnRequest runs without mu.
    if (!havePolicy) {
      std::vector<std::shared_ptr<Extension>> es;
      {
        std::lock_guard<std::mutex> lk(mu);
        es = exts;
      }
      for (auto& e : es)
        if (e->OnRequest(*self, req)) return;
    }
    Apply(ep, req, p, havePolicy, key);
  }

  // The policy set for the request's command (or, for command 0, its
  // argument): true. The default policy (false) where none is set or the
  // request is one of the first ones the policy lets pass; extensions may
  // answer such a request first. Called with mu held.
  bool TakePolicy(const Message& msg, ReplyPolicy* p, uint32_t* key) {
    auto it = policies.find(msg.command);
    // A command-0 request with no policy under 0 looks its policy up by its argument instead.
    if (it == policies.end() && msg.command == 0) it = policies.find(msg.argument);
    if (it != policies.end()) {
      *key = it->first;
      // Example with passFirst 2: pass counts 2 to 1 to 0 over two requests served as without a
      // policy; the third gets the policy.
      int& pass = passLeft[*key];
      if (pass <= 0) {
        *p = it->second;
        return true;
      }
      --pass;  // still one of the first requests: served as without a policy
    }
    *p = defaultPolicy;
    return false;
  }

  void Apply(const std::shared_ptr<Endpoint>& ep, const Request& req, const ReplyPolicy& p,
             bool counted, uint32_t key) {
    const Message& q = req.msg();
    // CRC errors apply only to a policy taken by TakePolicy, counted per key under mu. Once the
    // count reaches 0, the policy's reply goes out.
    if (counted && p.crcErrors > 0) {
      bool fail = false;
      {
        std::lock_guard<std::mutex> lk(mu);
        int& left = crcLeft[key];
        if (left > 0) {
          --left;
          fail = true;
        }
      }
      if (fail) {
        Message f = MakeMessage(kTagFail, kCrcErrorCommand, p.crcUnnamed ? 0 : q.command,
                                q.Channel(), std::string(kCrcErrorText));
        SendCounted(*ep, SlipEncode(Serialize(f)));
        return;
      }
    }
    // Silent is checked first, so a silent request uses up neither a loss nor a hold count.
    if (p.kind == ReplyPolicy::Kind::Silent) return;
    if (LoseReply(q.command)) return;
    // Checked after LoseReply, so a lost reply leaves the hold count untouched.
    const uint32_t heldMs = HoldReply(q.command);
    Message m = MakeMessage(p.kind == ReplyPolicy::Kind::Okay ? kTagOkay : kTagFail,
                            p.otherCommand ? p.replyCommand : q.command, q.argument, q.Channel());
    // Text takes precedence over data when both are set.
    if (!p.text.empty())
      m.payload.assign(p.text.begin(), p.text.end());
    else
      m.payload = p.data;
    Bytes b = SlipEncode(Serialize(m));
    // A late reply has already used up one hold count, but it is not delayed by it; it goes out
    // with the endpoint's next incoming frame.
    if (p.late) {
      ep->held.push_back(std::move(b));
      return;
    }
    // Delay and hold do not add up; the longer wins (delay 100, hold 250 gives 250 ms). The
    // weak_ptr lets a dropped endpoint be freed, and the timer then sends nothing.
    if (p.delayMs > 0 || heldMs > 0) {
      std::weak_ptr<Endpoint> w = ep;
      Schedule(std::max(p.delayMs, heldMs), [this, w, b](Emulator&) {
        if (auto e = w.lock()) SendCounted(*e, b);
      });
      return;
    }
    SendCounted(*ep, b);
  }

  // True when the reply to a request of this command is to be lost.
  bool LoseReply(uint32_t command) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = loseLeft.find(command);
    if (it == loseLeft.end() || it->second <= 0) return false;
    --it->second;
    Log("reply to command 0x%X lost", command);
    return true;
  }

  // How long the reply to a request of this command is to be held back (0:
  // not held).
  uint32_t HoldReply(uint32_t command) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = holdLeft.find(command);
    if (it == holdLeft.end() || it->second.first <= 0) return 0;
    --it->second.first;
    Log("reply to command 0x%X held back %u ms", command, it->second.second);
    return it->second.second;
  }

  bool SendCounted(Endpoint& ep, const Bytes& b) {
    // Counted before the write, so a host that has seen the reply always
    // finds it counted.
    {
      std::lock_guard<std::mutex> lk(mu);
      ++replies;
    }
    bool ok = WriteAll(ep, b.data(), b.size());
    // A refused write is uncounted again, so replies counts only frames the endpoint accepted.
    if (!ok) {
      std::lock_guard<std::mutex> lk(mu);
      --replies;
    }
    Log("-> reply of %zu bytes %s", b.size(), ok ? "sent" : "NOT sent");
    return ok;
  }

  // The wake makes Loop recompute its poll timeout, which matters when the new timer is due before
  // the current front.
  void Schedule(uint32_t ms, std::function<void(Emulator&)> fn) {
    std::lock_guard<std::mutex> lk(mu);
    timers.push_back({Clock::now() + std::chrono::milliseconds(ms), timerOrder++, std::move(fn)});
    std::push_heap(timers.begin(), timers.end(), TimerLater);
    Wake();
  }

  // ---------------------------------------------------------------- loop
  void Loop() {
    {
      std::lock_guard<std::mutex> lk(mu);
      ioId = std::this_thread::get_id();
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::shared_ptr<Endpoint>> eps;
      int lfd;
      bool doClosePty = false, doCloseTcp = false;
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopReq) break;
        doClosePty = closePtyReq;
        doCloseTcp = closeTcpReq;
      }
      // Closes run before the poll set is built, so a closed descriptor is never polled. Waiting
      // RequestClose callers are released right after.
      if (doClosePty) DoClosePty();
      if (doCloseTcp) DoCloseTcp();
      if (doClosePty || doCloseTcp) {
        std::lock_guard<std::mutex> lk(mu);
        if (doClosePty) closePtyReq = false;
        if (doCloseTcp) closeTcpReq = false;
        cv.notify_all();
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        fds.push_back({wakeFd, POLLIN, 0});
        lfd = listenFd;
        if (lfd >= 0) fds.push_back({lfd, POLLIN, 0});
        // The pty is polled only while alive and open; TCP connections leave conns when they end.
        if (pty && !pty->dead && pty->fd >= 0) eps.push_back(pty);
        for (auto& c : conns) eps.push_back(c);
        if (!timers.empty()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timers.front().due -
                                                                            Clock::now());
          // duration_cast truncates, so 2.7 ms left gives 2, and + 1 makes 3. Poll then never
          // returns before the front timer is due and the loop cannot spin.
          timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        }
      }
      const short in = reading ? POLLIN : 0;
      for (auto& ep : eps)
        fds.push_back({ep->fd, static_cast<short>(in | (HasBacklog(*ep) ? POLLOUT : 0)), 0});
      int pr = poll(fds.data(), fds.size(), timeout);
      // A poll error other than EINTR ends the loop, which then closes every endpoint below.
      if (pr < 0 && errno != EINTR) break;
      size_t i = 0;
      // The eventfd is drained fully so it does not keep poll awake. Slot layout: wake, then
      // listener if any, then eps in order.
      if (fds[i].revents & POLLIN) {
        uint64_t v;
        while (read(wakeFd, &v, sizeof v) > 0) {
        }
      }
      ++i;
      if (lfd >= 0) {
        if (fds[i].revents & POLLIN) Accept(lfd);
        ++i;
      }
      std::vector<std::shared_ptr<Endpoint>> gone;
      // i advances in step with k so each endpoint reads its own pollfd slot.
      for (size_t k = 0; k < eps.size(); ++k, ++i) {
        if (!fds[i].revents) continue;
        auto& ep = eps[k];
        if (ep->fd < 0) continue;
        if (fds[i].revents & POLLOUT) {
          std::lock_guard<std::mutex> wl(ep->writeMu);
          if (ep->fd >= 0) FlushLocked(*ep);
        }
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!reading) {
          // Stalled: nothing is read. A hang-up is left for when reading
          // resumes; wait a little instead of spinning on it.
          if (!(fds[i].revents & POLLIN)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        ssize_t n = read(ep->fd, buf.data(), buf.size());
        if (n > 0) {
          OnBytes(ep, buf.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (ep->link == LinkKind::Tcp) {
            gone.push_back(ep);
          } else {
            // No slave is left open (cannot happen while the emulator holds
            // its own); stop polling instead of spinning.
            ep->dead = true;
          }
        }
      }
      // Removed from conns under mu, then closed under its writeMu.
      for (auto& g : gone) {
        {
          std::lock_guard<std::mutex> lk(mu);
          conns.erase(std::remove(conns.begin(), conns.end(), g), conns.end());
        }
        CloseConn(*g);
        Log("tcp connection %d ended", g->connection);
      }
      // Timers run after I/O each round, including ones scheduled during this round that are
      // already due.
      RunDueTimers();
    }
    // Runs on stop or poll error: everything is closed and any caller waiting in RequestClose is
    // released.
    DoClosePty();
    DoCloseTcp();
    std::lock_guard<std::mutex> lk(mu);
    closePtyReq = closeTcpReq = false;
    cv.notify_all();
  }

  // Each timer is popped under mu and run without it, so it may Post more timers. New timers
  // already due run in this same pass.
  void RunDueTimers() {
    for (;;) {
      std::function<void(Emulator&)> fn;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (timers.empty() || timers.front().due > Clock::now()) return;
        std::pop_heap(timers.begin(), timers.end(), TimerLater);
        fn = std::move(timers.back().fn);
        timers.pop_back();
      }
      fn(*self);
    }
  }

  // Accepts until accept4 fails (no more pending). TCP_NODELAY sends small frames at once.
  // Connection numbers start at 1 and are not reused.
  void Accept(int lfd) {
    for (;;) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto ep = std::make_shared<Endpoint>();
      ep->link = LinkKind::Tcp;
      ep->fd = fd;
      std::lock_guard<std::mutex> lk(mu);
      ep->connection = nextConnection++;
      conns.push_back(ep);
      Log("tcp connection %d accepted", ep->connection);
    }
  }
};

// ------------------------------------------------------------------ Emulator

Emulator::Emulator() : d_(new Impl(this)) {}

// The eventfd is closed only after Stop has joined the thread that polls it.
Emulator::~Emulator() {
  Stop();
  if (d_->wakeFd >= 0) close(d_->wakeFd);
}

// Returns the existing path if a pty is open, and "" on any failure. The emulator keeps the slave
// open itself so the master never sees a hang-up when the host closes.
std::string Emulator::StartPty() {
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    if (d_->pty) return d_->ptyPath;
  }
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return "";
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return "";
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return "";
  }
  termios t{};
  // Raw mode so the host's bytes pass the line discipline unchanged.
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  SetNonBlocking(m);
  auto ep = std::make_shared<Endpoint>();
  ep->link = LinkKind::Pty;
  ep->fd = m;
  ep->holdFd = s;
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->pty = ep;
  d_->ptyPath = name;
  d_->EnsureThreadLocked();
  d_->Wake();
  d_->Log("pty %s", name);
  return d_->ptyPath;
}

std::string Emulator::PtyPath() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->ptyPath;
}

// Reads the slave's termios, which the host changes when it sets the rate. False with no pty or
// when tcgetattr fails. An output rate missing from the table still gives true, with 0xFFFFFFFF.
bool Emulator::PtyLineSpeed(uint32_t* baud) const {
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    ep = d_->pty;
  }
  if (!ep) return false;
  std::lock_guard<std::mutex> wl(ep->writeMu);  // the pty is closed under this lock
  termios t{};
  if (ep->holdFd < 0 || tcgetattr(ep->holdFd, &t) != 0) return false;
  static const struct {
    speed_t code;
    uint32_t baud;
  } kSpeeds[] = {{B0, 0},         {B300, 300},         {B1200, 1200},       {B2400, 2400},
                 {B4800, 4800},   {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
                 {B57600, 57600}, {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
                 {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}};
  const speed_t code = cfgetospeed(&t);
  for (const auto& s : kSpeeds) {
    if (s.code == code) {
      if (baud != nullptr) *baud = s.baud;
      return true;
    }
  }
  if (baud != nullptr) *baud = 0xFFFFFFFFu;  // a rate outside the table
  return true;
}

void Emulator::ClosePty() { d_->RequestClose(&d_->closePtyReq, &Impl::DoClosePty); }

uint16_t Emulator::StartTcp(uint16_t port) {
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    if (d_->listenFd >= 0) return d_->tcpPort;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->listenFd = fd;
  d_->tcpPort = ntohs(a.sin_port);
  d_->EnsureThreadLocked();
  d_->Wake();
  d_->Log("tcp listening on 127.0.0.1:%u", d_->tcpPort);
  return d_->tcpPort;
}

uint16_t Emulator::TcpPort() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->tcpPort;
}

size_t Emulator::TcpConnectionCount() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->conns.size();
}

void Emulator::CloseTcp() { d_->RequestClose(&d_->closeTcpReq, &Impl::DoCloseTcp); }

// The join happens with mu unlocked because Loop takes mu. Pending timers are dropped without
// running, and OnStop runs on the caller's thread after the I/O thread has ended. A later StartPty
// or StartTcp starts a new thread and queues OnStart again.
void Emulator::Stop() {
  std::vector<std::shared_ptr<Extension>> es;
  {
    std::unique_lock<std::mutex> lk(d_->mu);
    if (d_->running) {
      d_->stopReq = true;
      d_->Wake();
      lk.unlock();
      d_->io.join();
      lk.lock();
      d_->running = false;
      d_->ioId = std::thread::id();
      d_->timers.clear();
      es = d_->exts;
    }
  }
  d_->DoClosePty();
  d_->DoCloseTcp();
  for (auto& e : es) e->OnStop(*this);
}

std::vector<RxRecord> Emulator::Records() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->records;
}

size_t Emulator::RecordCount() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->records.size();
}

// Counts every record, damaged and non-WRTE frames included, since the last ClearRecords.
bool Emulator::WaitForRecords(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lk(d_->mu);
  return d_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                         [&] { return d_->records.size() >= count; });
}

// Rescans all records on each wake and returns the first match. It is copied while the lock is
// held because found points into the vector.
bool Emulator::WaitForRecord(const std::function<bool(const RxRecord&)>& pred, int timeoutMs,
                             RxRecord* out) const {
  std::unique_lock<std::mutex> lk(d_->mu);
  const RxRecord* found = nullptr;
  bool ok = d_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& r : d_->records)
      if (pred(r)) {
        found = &r;
        return true;
      }
    return false;
  });
  if (ok && out) *out = *found;
  return ok;
}

void Emulator::ClearRecords() {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->records.clear();
}

Bytes Emulator::RawBytes() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->raw;
}

void Emulator::ClearRawBytes() {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->raw.clear();
}

uint64_t Emulator::RepliesSent() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return d_->replies;
}

// Replacing a policy restarts its CRC-error and pass-first counts.
void Emulator::SetPolicy(uint32_t command, const ReplyPolicy& p) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->policies[command] = p;
  d_->crcLeft[command] = p.crcErrors;
  d_->passLeft[command] = p.passFirst;
}

void Emulator::ClearPolicy(uint32_t command) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->policies.erase(command);
  d_->crcLeft.erase(command);
  d_->passLeft.erase(command);
}

// CRC errors are not kept on the default policy; Apply counts them only for policies set per
// command.
void Emulator::SetDefaultPolicy(const ReplyPolicy& p) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->defaultPolicy = p;
  d_->defaultPolicy.crcErrors = 0;
}

// Also clears the loss and hold counts set by LoseReplies and HoldReplies.
void Emulator::ResetPolicies() {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->policies.clear();
  d_->crcLeft.clear();
  d_->passLeft.clear();
  d_->loseLeft.clear();
  d_->holdLeft.clear();
  d_->defaultPolicy = ReplyPolicy();
}

// The wake makes Loop rebuild its poll set with or without POLLIN.
void Emulator::SetReading(bool on) {
  d_->reading = on;
  d_->Wake();
}

bool Emulator::Reading() const { return d_->reading; }

bool Emulator::Send(const Message& m, Target t) { return d_->SendBytes(SlipEncode(Serialize(m)), t); }

bool Emulator::SendRaw(const Bytes& bytes, Target t) { return d_->SendBytes(bytes, t); }

bool Emulator::Inject(Damage dmg, const Message& m, const Message& n, Target t) {
  return d_->SendBytes(BuildDamaged(dmg, m, n), t);
}

namespace {
std::shared_ptr<Endpoint> FindEndpoint(const std::shared_ptr<Endpoint>& pty,
                                       const std::vector<std::shared_ptr<Endpoint>>& conns,
                                       const RxRecord& r) {
  if (r.link == LinkKind::Pty) return pty;
  for (auto& c : conns)
    if (c->connection == r.connection) return c;
  return nullptr;
}
}  // namespace

// The endpoint is found by the record's link and connection number; false when that connection is
// gone. Loss and hold counts are not consulted.
bool Emulator::ReplyRaw(const Request& req, const Bytes& bytes) {
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    ep = FindEndpoint(d_->pty, d_->conns, req.rec);
  }
  return ep && d_->SendCounted(*ep, bytes);
}

// Uses up a loss count first, then a hold count. A held reply reports true once it is scheduled,
// whatever its later write gives.
bool Emulator::Reply(const Request& req, const Message& m) {
  // A lost reply counts as sent for the extension: it did answer.
  if (d_->LoseReply(req.msg().command)) return true;
  const uint32_t heldMs = d_->HoldReply(req.msg().command);
  if (heldMs > 0) {
    std::shared_ptr<Endpoint> ep;
    {
      std::lock_guard<std::mutex> lk(d_->mu);
      ep = FindEndpoint(d_->pty, d_->conns, req.rec);
    }
    if (!ep) return false;
    std::weak_ptr<Endpoint> w = ep;
    const Bytes b = SlipEncode(Serialize(m));
    d_->Schedule(heldMs, [this, w, b](Emulator&) {
      if (auto e = w.lock()) d_->SendCounted(*e, b);
    });
    return true;
  }
  return ReplyRaw(req, SlipEncode(Serialize(m)));
}

// Replaces any earlier count for the command.
void Emulator::HoldReplies(uint32_t command, int n, uint32_t ms) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->holdLeft[command] = std::make_pair(n, ms);
}

void Emulator::LoseReplies(uint32_t command, int n) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->loseLeft[command] = n;
}

bool Emulator::ReplyOkay(const Request& req, const std::string& text) {
  return Reply(req, MakeMessage(kTagOkay, req.msg().command, req.msg().argument,
                                req.msg().Channel(), text));
}

bool Emulator::ReplyOkayData(const Request& req, const Bytes& data) {
  return Reply(req, MakeMessage(kTagOkay, req.msg().command, req.msg().argument,
                                req.msg().Channel(), data));
}

bool Emulator::ReplyFail(const Request& req, const std::string& text) {
  return Reply(req, MakeMessage(kTagFail, req.msg().command, req.msg().argument,
                                req.msg().Channel(), text));
}

// While running, OnStart is queued on the I/O thread; otherwise EnsureThreadLocked queues it when
// the thread starts.
void Emulator::AddExtension(std::shared_ptr<Extension> ext) {
  std::lock_guard<std::mutex> lk(d_->mu);
  d_->exts.push_back(ext);
  if (d_->running) {
    d_->timers.push_back(
        {Clock::now(), d_->timerOrder++, [ext](Emulator& em) { ext->OnStart(em); }});
    std::push_heap(d_->timers.begin(), d_->timers.end(), Impl::TimerLater);
    d_->Wake();
  }
}

// fn runs on the I/O thread once delayMs have passed, after the round's I/O.
void Emulator::Post(uint32_t delayMs, std::function<void(Emulator&)> fn) {
  d_->Schedule(delayMs, std::move(fn));
}

void Emulator::SetVerbose(bool on) {
  d_->verbose = on;
}

}  // namespace tlemu
