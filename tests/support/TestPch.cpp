// The owner of the tests' precompiled header (tests/support/TestPch.h):
// a test program without tests, built so that the header is compiled once
// with the tests' flags.
#include <gtest/gtest.h>
