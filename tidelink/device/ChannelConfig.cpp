/*
 * Holds one channel's configuration values in a map seeded from a protocol's default list, and
 * answers the shared ioctls. Set and Get both take the lock, then run Check over the whole list
 * before touching the map, so a failing entry anywhere stops the call before anything is written
 * or read. The static list builders only supply the starting pairs for the constructor.
 */
#include "device/ChannelConfig.h"

CChannelConfig::CChannelConfig(std::vector<std::pair<unsigned long, unsigned long>> parameters,
                               bool rateFixed)
    : m_bRateFixed(rateFixed) {
  // A parameter listed twice keeps its later value.
  for (const auto& p : parameters) m_values[p.first] = p.second;
}

void CChannelConfig::SetDataRate(unsigned long rate) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values[DATA_RATE] = rate;
}

// An unknown parameter also reads as 0, so the result alone cannot tell it from a stored 0.
unsigned long CChannelConfig::Value(unsigned long parameter) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(parameter);
  return it == m_values.end() ? 0 : it->second;
}

// Takes no lock itself; Set and Get call it while holding m_mutex. Stops at the first bad entry.
long CChannelConfig::Check(const SCONFIG_LIST* list, bool setting) {
  if (list == nullptr) return ERR_NULL_PARAMETER;
  if (list->NumOfParams != 0 && list->ConfigPtr == nullptr) return ERR_NULL_PARAMETER;
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    const SCONFIG& item = list->ConfigPtr[i];
    auto it = m_values.find(item.Parameter);
    if (it == m_values.end()) return ERR_NOT_SUPPORTED;
    // With a fixed rate only the current value passes: a stored 500000 accepts 500000 and refuses
    // 250000. Reads are never refused for this.
    if (setting && m_bRateFixed && item.Parameter == DATA_RATE && item.Value != it->second) {
      return ERR_NOT_SUPPORTED;
    }
  }
  return STATUS_NOERROR;
}

long CChannelConfig::Set(const SCONFIG_LIST* list) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const long result = Check(list, true);
  if (result != STATUS_NOERROR) return result;
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    // The same parameter twice in one list ends with the later value.
    m_values[list->ConfigPtr[i].Parameter] = list->ConfigPtr[i].Value;
  }
  return STATUS_NOERROR;
}

long CChannelConfig::Get(SCONFIG_LIST* list) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const long result = Check(list, false);
  if (result != STATUS_NOERROR) return result;
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    // Check has found every parameter, so operator[] here never inserts a new key.
    list->ConfigPtr[i].Value = m_values[list->ConfigPtr[i].Parameter];
  }
  return STATUS_NOERROR;
}

// J2534-1 04.04 defaults; DATA_RATE is replaced by the connect's rate.
std::vector<std::pair<unsigned long, unsigned long>> CChannelConfig::CanParameters() {
  return {{DATA_RATE, 500000}, {LOOPBACK, 0}, {BIT_SAMPLE_POINT, 80}, {SYNC_JUMP_WIDTH, 15}};
}

std::vector<std::pair<unsigned long, unsigned long>> CChannelConfig::Iso15765Parameters() {
  // Built from the CAN list, so DATA_RATE, LOOPBACK and the bit-timing defaults match the CAN
  // channel's.
  std::vector<std::pair<unsigned long, unsigned long>> p = CanParameters();
  p.insert(p.end(), {{ISO15765_BS, 0},
                     {ISO15765_STMIN, 0},
                     {BS_TX, 0xFFFF},
                     {STMIN_TX, 0xFFFF},
                     {ISO15765_WFT_MAX, 0}});
  return p;
}

std::vector<std::pair<unsigned long, unsigned long>> CChannelConfig::Iso9141Parameters() {
  return {{DATA_RATE, 10400}, {LOOPBACK, 0}, {P1_MIN, 0},   {P1_MAX, 40},  {P2_MIN, 50},
          {P2_MAX, 0},        {P3_MIN, 110}, {P3_MAX, 0},   {P4_MIN, 10},  {P4_MAX, 0},
          {W0, 300},          {W1, 300},     {W2, 20},      {W3, 20},      {W4, 50},
          {W5, 300},          {TIDLE, 300},  {TINIL, 25},   {TWUP, 50},    {PARITY, 0},
          {DATA_BITS, 0},     {FIVE_BAUD_MOD, 0}};
}

std::vector<std::pair<unsigned long, unsigned long>> CChannelConfig::J1939Parameters() {
  // The CAN parameters of J2534-1 (j2534.h defines none of J2534-2's J1939
  // transport times).
  return CanParameters();
}

// Returns false for any other id and leaves *result unchanged, for the channel's own handling.
bool tl::CommonIoctlResult(DWORD id, long* result) {
  switch (id) {
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
      *result = ERR_NOT_SUPPORTED;
      return true;
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      *result = ERR_INVALID_IOCTL_ID;
      return true;
    default:
      return false;
  }
}
