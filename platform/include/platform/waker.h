// A wake-up descriptor (an eventfd) for a thread that waits in poll: Wake
// makes it readable until Clear is called. Safe to use from any thread.
#pragma once

namespace plat {

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  void Wake();
  void Clear();

 private:
  int m_fd;
};

}  // namespace plat
