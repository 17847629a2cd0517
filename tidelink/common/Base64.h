// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Each group of three bytes gives four characters; a last group of one or
// two bytes gives two or three characters and "==" or "=".
std::string base64_encode(const unsigned char* bytes, size_t length);

// Decodes up to the first '=' or the first character outside the alphabet
// (white space and line breaks included); everything after it is ignored.
// A last group of two or three characters gives one or two bytes, a single
// leftover character nothing. Never fails: the result is what was decoded.
std::string base64_decode(const std::string& text);
