// A device's side of the plain lane: building "BQT2" records byte by byte, as a phone sends
// them (little-endian fields, f32 coordinates, the token last).
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace lanes_test {

inline std::vector<std::uint8_t> bqt2_record(std::uint8_t kind, std::uint64_t seq, float x, float y, std::uint8_t count,
                                             std::uint8_t choice, const std::string& token, std::uint8_t version = 1) {
  std::vector<std::uint8_t> d = {'B', 'Q', 'T', '2', version, kind};
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  for (float f : {x, y}) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  d.push_back(count);
  d.push_back(choice);
  d.push_back(static_cast<std::uint8_t>(token.size()));
  d.insert(d.end(), token.begin(), token.end());
  return d;
}

}  // namespace lanes_test
