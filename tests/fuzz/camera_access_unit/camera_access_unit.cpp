// One camera access unit as a device might send it: the Annex B splitter, the intake's keyframe
// scan, the camera input's intake, and the decoder with its own parameter-set bookkeeping.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "virtual_camera/h264_decoder.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace {

class NoPictures final : public virtual_camera::H264Decoder {
 public:
  int decode(std::span<const std::uint8_t>, virtual_camera::BgraPicture&) override { return virtual_camera::kNoPicture; }
};

bool naive_idr(std::span<const std::uint8_t> d) {
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 5) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  // Units are non-empty pieces of the input, in order, with no start code inside.
  const std::uint8_t* previous_end = data;
  for (const auto& unit : virtual_camera::split_annex_b(bytes)) {
    if (unit.bytes.empty() || unit.bytes.data() < previous_end || unit.bytes.data() + unit.bytes.size() > data + size)
      std::abort();
    for (std::size_t i = 0; i + 2 < unit.bytes.size(); ++i)
      if (unit.bytes[i] == 0 && unit.bytes[i + 1] == 0 && unit.bytes[i + 2] == 1) std::abort();
    previous_end = unit.bytes.data() + unit.bytes.size();
  }
  // Every 4-byte start code holds a 3-byte one, so both scans agree.
  if (virtual_camera::holds_idr_slice(bytes) != naive_idr(bytes)) std::abort();

  static virtual_camera::CameraBridge bridge([] {
    virtual_camera::CameraBridge::Options o;
    o.make_decoder = [] { return std::make_unique<NoPictures>(); };
    return o;
  }());
  static const bool claimed = bridge.claim_source("fuzz") && bridge.confirm_source("fuzz");
  if (!claimed) std::abort();
  auto taken = bridge.publish_source_h264("fuzz", bytes);
  if (!taken && (size != 0 && size <= virtual_camera::kMaxAccessUnitBytes)) std::abort();

  static auto decoder = virtual_camera::make_h264_decoder();
  virtual_camera::BgraPicture picture;
  const int status = decoder->decode(bytes, picture);
  if (status == virtual_camera::kDecodedPicture) {
    if (picture.pixels.size() != std::size_t(picture.width) * picture.height * 4 || picture.width == 0) std::abort();
  } else if (status > virtual_camera::kNoPicture) {
    std::abort();
  } else if (!picture.pixels.empty()) {
    std::abort();
  }
  return 0;
}
