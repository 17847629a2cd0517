/*
 * Initial P-array and S-box tables that SetKey copies before it mixes in the key.
 */
#pragma once
#include <cstdint>

extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];
