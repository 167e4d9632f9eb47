// Decoding our own H.264 with the real ffprobe and ffmpeg programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace video_test {

// Standard output of a command (its arguments are file paths made by the test).
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct DecodedFrame {
  bool key = false;
  int width = 0;
  int height = 0;
};

// Every frame of a raw Annex-B H.264 file as ffprobe sees it.
inline std::vector<DecodedFrame> probe_frames(const std::filesystem::path& file) {
  const std::string text = run_output("ffprobe -v error -f h264 -show_entries frame=key_frame,width,height -of json '" +
                                      file.string() + "'");
  std::vector<DecodedFrame> frames;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("frames")) return frames;
  for (const auto& f : parsed["frames"])
    frames.push_back({f.value("key_frame", 0) == 1, f.value("width", 0), f.value("height", 0)});
  return frames;
}

// The decoded BGRA pixels of every frame, one after another.
inline std::vector<std::uint8_t> decode_bgra(const std::filesystem::path& file) {
  const std::filesystem::path raw = file.string() + ".bgra";
  (void)run_output("ffmpeg -v error -y -f h264 -i '" + file.string() + "' -f rawvideo -pix_fmt bgra '" + raw.string() + "'");
  std::ifstream in(raw, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace video_test
