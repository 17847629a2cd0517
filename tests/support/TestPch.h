// The headers most test programs include, precompiled once per build for
// all of them (tidelink_test_pch in cmake/Testing.cmake). Each test still
// includes what it uses; this only saves parsing them again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
