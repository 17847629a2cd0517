// The ECU-simulation plug-in's export DataWriteRead: request length,
// request bytes (SID first), a response buffer of 12,288 bytes; returns the
// answer length (0: none).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define TL_PLUGIN_CALL __stdcall
#else
#define TL_PLUGIN_CALL
#endif

typedef int32_t(TL_PLUGIN_CALL* DataWriteReadFn)(int32_t requestLength, uint8_t* request,
                                                 uint8_t* response);
