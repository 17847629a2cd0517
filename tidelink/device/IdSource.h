// Identifiers of filters and periodic messages: the masked CRC-16 of the
// text of a new random UUID, never 0 and never one still in use.
//
// The text source is a seam: tests replace it with one that repeats texts,
// so that the uniqueness rule is really exercised. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace tl {

// A new identifier that is not 0 and not in `taken`.
uint16_t NewIdentifier(const std::set<uint32_t>& taken);

// Replaces the UUID text source (tests); an empty function restores the
// random one.
void SetIdentifierTextSource(std::function<std::string()> source);

}  // namespace tl
