// The SET_CONFIG / GET_CONFIG parameters of one channel, and the ioctl
// results the channels share for what they do not do.
//
// A channel names the parameters J2534 defines for its protocol, each with
// the value it starts with. SET_CONFIG of such a parameter is kept and
// GET_CONFIG returns it; DATA_RATE is the rate the channel really uses (the
// connect's) and, for a channel whose port runs at that rate, only that
// value is accepted. A parameter outside the protocol gives
// ERR_NOT_SUPPORTED; every parameter of a list is checked before any is
// set or read, so a refused list changes and fills nothing. A NULL list, or
// NumOfParams above 0 with a NULL ConfigPtr, gives ERR_NULL_PARAMETER.
//
// Thread-safe (one lock).
#pragma once

#include <platform/winapi.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "j2534.h"

class CChannelConfig {
 public:
  // `parameters`: the protocol's parameters with their start values.
  // `rateFixed`: DATA_RATE can only be confirmed (the port keeps the
  // connect's rate).
  CChannelConfig(std::vector<std::pair<unsigned long, unsigned long>> parameters, bool rateFixed);

  // The rate the channel uses (its connect's BaudRate).
  void SetDataRate(unsigned long rate);
  long Set(const SCONFIG_LIST* list);
  long Get(SCONFIG_LIST* list);
  unsigned long Value(unsigned long parameter);

  // Parameters J2534 defines for these protocols, with their defaults.
  static std::vector<std::pair<unsigned long, unsigned long>> CanParameters();
  static std::vector<std::pair<unsigned long, unsigned long>> Iso15765Parameters();
  static std::vector<std::pair<unsigned long, unsigned long>> Iso9141Parameters();
  static std::vector<std::pair<unsigned long, unsigned long>> J1939Parameters();

 private:
  long Check(const SCONFIG_LIST* list, bool setting);

  std::mutex m_mutex;
  std::map<unsigned long, unsigned long> m_values;
  bool m_bRateFixed;
};

namespace tl {
// The standard IoctlIDs a channel answers the same way whatever it is:
// READ_VBATT and READ_PROG_VOLTAGE (the adapter reports no voltage):
// ERR_NOT_SUPPORTED; the functional lookup tables (J1850PWM only):
// ERR_INVALID_IOCTL_ID. True when `id` is one of them (*result set).
bool CommonIoctlResult(DWORD id, long* result);

// The identifiers of the filters or periodic messages a channel started on
// the adapter, under their own lock. Thread-safe; no call holds the lock
// while the adapter is asked.
template <class Id>
class StartedIds {
 public:
  void Add(Id id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.insert(id);
  }
  void Forget(Id id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.erase(id);
  }
  bool Holds(Id id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids.count(id) != 0;
  }
  // Applies pick to the set under the lock (e.g. choosing a new identifier).
  template <class Pick>
  auto With(Pick pick) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return pick(m_ids);
  }
  // CLEAR_MSG_FILTERS / CLEAR_PERIODIC_MSGS: stops each started identifier
  // (the stop forgets what it stopped) and returns the first failure, so
  // what was not stopped stays known and can be stopped again.
  template <class Stop>
  long StopEach(Stop stop) const {
    long result = STATUS_NOERROR;
    for (Id id : With([](const std::set<Id>& ids) { return ids; })) {
      const long r = stop(id);
      if (r != STATUS_NOERROR && result == STATUS_NOERROR) result = r;
    }
    return result;
  }

 private:
  mutable std::mutex m_mutex;
  std::set<Id> m_ids;
};
}  // namespace tl
