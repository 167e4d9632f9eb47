// The camera's H.264 decoder and BGRA rotation.
//
// The decoder takes one access unit in Annex B form at a time and hands back at most one
// tightly packed BGRA picture. It keeps the stream's parameter sets itself: a unit that brings
// only parameter sets, or picture data before both are known, gives no picture (status 1)
// without reaching the codec; a change of either reopens the codec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace virtual_camera {

// Status codes of H264Decoder::decode.
inline constexpr int kDecodedPicture = 0;
inline constexpr int kNoPicture = 1;
inline constexpr int kInvalidArguments = -1;
inline constexpr int kOutOfMemory = -2;
// Any other status is the codec's error code (a negative AVERROR value).

struct BgraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows without gaps
};

// One NAL unit of an Annex B stream: its bytes after the start code.
struct NalUnit {
  std::span<const std::uint8_t> bytes;
  int type() const { return bytes.empty() ? -1 : (bytes[0] & 0x1F); }
};

// Splits data at 3- and 4-byte start codes; bytes before the first start code are ignored,
// empty units are skipped, and the leading zero of a 4-byte code stays out of the unit
// before it.
std::vector<NalUnit> split_annex_b(std::span<const std::uint8_t> data);

// Whether the data holds an IDR slice behind a start code (4-byte codes are looked for first,
// then 3-byte ones).
bool holds_idr_slice(std::span<const std::uint8_t> data);

class H264Decoder {
 public:
  virtual ~H264Decoder() = default;
  // Decodes one access unit; on kDecodedPicture `picture` holds the picture.
  virtual int decode(std::span<const std::uint8_t> access_unit, BgraPicture& picture) = 0;
};

// The libavcodec decoder ("h264", low delay, one thread); null when it cannot be made. The
// codec library is loaded here (codec_library.h), not when the program starts; when it is
// missing the reason goes to the log ("the camera decoder needs libavcodec.so.59, ...").
std::unique_ptr<H264Decoder> make_h264_decoder();

// The text of a decoder status for people: "Native camera decode failed: 0x" and the status
// as 32-bit two's complement in lower-case hexadecimal.
std::string decode_failure_text(int status);

// Turns a BGRA picture clockwise by 90, 180 or 270 degrees (other angles keep it as it is).
// Sizes must lie in 1..4096 and the data must be width * height * 4 bytes, else (0, 0, empty).
BgraPicture rotate_bgra(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                        std::uint32_t degrees);

// The same turn done pixel by pixel (what rotate_bgra falls back to).
void rotate_bgra_portable(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t width,
                          std::uint32_t height, std::uint32_t degrees);

}  // namespace virtual_camera
