// Real H.264 streams for the camera tests, made by ffmpeg with libx264 (access unit delimiters
// on, no B-frames, as a phone sends them), split into access units at the delimiters, with
// ffmpeg's own BGRA decode of the same stream as the reference picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace camera_streams {

struct Stream {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::vector<std::uint8_t>> access_units;  // each begins with its delimiter
  std::vector<std::vector<std::uint8_t>> reference;     // BGRA pictures, one per access unit
};

// `frames` frames of ffmpeg's moving test picture; a keyframe every `gop` frames.
Stream make_stream(std::uint32_t width, std::uint32_t height, int frames, int gop = 30);

// Peak signal-to-noise ratio of two BGRA pictures over the colour channels, in dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// The bytes joined, for a unit made of several pieces.
std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts);

}  // namespace camera_streams
