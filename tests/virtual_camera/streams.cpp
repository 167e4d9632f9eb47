#include "virtual_camera/streams.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fixtures/common.h"

namespace camera_streams {
namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

Stream make_stream(std::uint32_t width, std::uint32_t height, int frames, int gop) {
  fixtures::TempDir dir;
  const auto encoded = dir.path() / "camera.h264";
  const auto raw = dir.path() / "camera.bgra";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " +
      std::to_string(frames) + " -c:v libx264 -preset ultrafast -bf 0 -g " + std::to_string(gop) +
      " -x264-params aud=1 -pix_fmt yuv420p -f h264 -y '" + encoded.string() + "'");
  run("ffmpeg -nostdin -loglevel error -i '" + encoded.string() + "' -f rawvideo -pix_fmt bgra -y '" + raw.string() +
      "'");
  Stream s;
  s.width = width;
  s.height = height;
  const auto bytes = read_all(encoded);
  // Split before every access unit delimiter (00 00 00 01 09).
  std::size_t begin = 0;
  for (std::size_t i = 1; i + 4 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1 && (bytes[i + 4] & 0x1F) == 9) {
      s.access_units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(i));
      begin = i;
    }
  }
  s.access_units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end());
  const auto pictures = read_all(raw);
  const std::size_t picture = static_cast<std::size_t>(width) * height * 4;
  for (std::size_t at = 0; at + picture <= pictures.size(); at += picture)
    s.reference.emplace_back(pictures.begin() + static_cast<std::ptrdiff_t>(at),
                             pictures.begin() + static_cast<std::ptrdiff_t>(at + picture));
  if (s.reference.size() != s.access_units.size()) throw std::runtime_error("stream and reference differ in length");
  return s;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace camera_streams
