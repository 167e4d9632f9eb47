// x264 in the place of the hardware compression session, and libyuv for BGRA to I420.
#include <stdint.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <x264.h>
}
#include <libyuv/convert.h>

#include "media_transport/media_transport.h"
#include "video_streamer/video_streamer.h"

namespace video_streamer {

std::uint32_t effective_frame_rate(std::uint32_t requested) {
  return requested >= 1 && requested <= 59 ? requested : 60;
}

std::uint64_t frame_interval_micros(std::uint32_t rate) { return 1'000'000ull / std::max(1u, rate); }

bool is_forced_keyframe(std::uint32_t frame_number, std::uint32_t rate) {
  const std::uint32_t every = std::max(1u, rate / 2);
  return frame_number % every == 0;
}

std::uint32_t bit_rate_for(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels > 2'999'999) return 25'000'000;
  if (pixels > 1'999'999) return 20'000'000;
  if (pixels < 1'000'000) return 8'000'000;
  return 14'000'000;
}

struct H264Encoder::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t picture{};
  bool picture_allocated = false;
  std::uint32_t padded_width = 0;
  std::uint32_t padded_height = 0;
  std::vector<std::uint8_t> padded;  // BGRA copy for odd sizes

  ~Impl() {
    if (picture_allocated) x264_picture_clean(&picture);
    if (encoder) x264_encoder_close(encoder);
  }
};

support::Result<std::unique_ptr<H264Encoder>> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t frame_rate,
                                                                  std::shared_ptr<FrameQueue> queue) {
  const std::string refused = "VTCompressionSessionCreate failed with status -1";
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return support::fail(refused);
  const std::uint32_t fps = std::max(1u, frame_rate);
  auto impl = std::make_unique<Impl>();
  impl->padded_width = (width + 1) & ~1u;
  impl->padded_height = (height + 1) & ~1u;

  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return support::fail(refused);
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_I420;
  p.i_width = static_cast<int>(impl->padded_width);
  p.i_height = static_cast<int>(impl->padded_height);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = fps;
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  p.i_frame_reference = 1;
  const int kbps = static_cast<int>(bit_rate_for(width, height) / 1000);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  p.i_keyint_max = static_cast<int>(2 * fps);
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  if (x264_param_apply_profile(&p, "baseline") < 0) return support::fail(refused);
  impl->encoder = x264_encoder_open(&p);
  if (!impl->encoder) return support::fail(refused);
  if (x264_picture_alloc(&impl->picture, X264_CSP_I420, p.i_width, p.i_height) < 0) return support::fail(refused);
  impl->picture_allocated = true;
  if (!queue) queue = std::make_shared<FrameQueue>();
  return std::unique_ptr<H264Encoder>(new H264Encoder(width, height, std::move(queue), std::move(impl)));
}

H264Encoder::H264Encoder(std::uint32_t width, std::uint32_t height, std::shared_ptr<FrameQueue> queue,
                         std::unique_ptr<Impl> impl)
    : width_(width), height_(height), queue_(std::move(queue)), impl_(std::move(impl)) {}

H264Encoder::~H264Encoder() = default;

support::Status H264Encoder::encode(std::span<const std::uint8_t> bgra, std::size_t bytes_per_row,
                                    std::uint64_t capture_time, std::uint32_t frame_number, bool force_keyframe) {
  if (bytes_per_row < static_cast<std::size_t>(width_) * 4 || bgra.size() < bytes_per_row * height_)
    return support::fail("Captured BGRA frame has invalid row layout");
  Impl& im = *impl_;
  const std::uint8_t* source = bgra.data();
  std::size_t stride = bytes_per_row;
  if (im.padded_width != width_ || im.padded_height != height_) {
    // Odd sizes: 4:2:0 can neither code nor crop a single column or row, so the picture is
    // sent one larger, the last column and row repeated into the padding.
    const std::size_t padded_stride = static_cast<std::size_t>(im.padded_width) * 4;
    im.padded.resize(padded_stride * im.padded_height);
    for (std::uint32_t y = 0; y < im.padded_height; ++y) {
      const std::uint8_t* from = bgra.data() + std::min(y, height_ - 1) * bytes_per_row;
      std::uint8_t* to = im.padded.data() + y * padded_stride;
      std::memcpy(to, from, static_cast<std::size_t>(width_) * 4);
      if (im.padded_width != width_) std::memcpy(to + width_ * 4, from + (width_ - 1) * 4, 4);
    }
    source = im.padded.data();
    stride = padded_stride;
  }
  x264_picture_t& pic = im.picture;
  if (libyuv::ARGBToI420(source, static_cast<int>(stride), pic.img.plane[0], pic.img.i_stride[0], pic.img.plane[1],
                         pic.img.i_stride[1], pic.img.plane[2], pic.img.i_stride[2], static_cast<int>(im.padded_width),
                         static_cast<int>(im.padded_height)) != 0)
    return support::fail("CVPixelBufferCreate failed: -1");
  pic.i_pts = frame_number;
  pic.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out{};
  const int size = x264_encoder_encode(im.encoder, &nals, &count, &pic, &out);
  if (size < 0) return support::fail("VTCompressionSessionEncodeFrame failed: " + std::to_string(size));
  if (size == 0 || count <= 0) return {};
  // x264's buffers live only until the next call: the frame copies them, every NAL unit
  // behind a 4-byte start code.
  EncodedFrame frame;
  frame.capture_time = capture_time;
  frame.frame_number = frame_number;
  frame.keyframe = out.b_keyframe != 0;
  frame.annex_b.reserve(static_cast<std::size_t>(size) + 4 * static_cast<std::size_t>(count));
  static constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* data = nals[i].p_payload;
    std::size_t length = static_cast<std::size_t>(nals[i].i_payload);
    std::size_t skip = 0;
    if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) skip = 4;
    else if (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) skip = 3;
    frame.annex_b.insert(frame.annex_b.end(), kStartCode, kStartCode + 4);
    frame.annex_b.insert(frame.annex_b.end(), data + skip, data + length);
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->frames.push_back(std::move(frame));
  }
  queue_->ready.notify_one();
  return {};
}

std::vector<std::uint8_t> nal_unit_types(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> types;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1F);
      i += 3;
    }
  }
  return types;
}

std::vector<std::uint8_t> screen_packet(const EncodedFrame& frame) {
  return media_transport::MediaPacket::encode(
      media_transport::MediaPacket::screen_video(frame.keyframe, frame.frame_number, frame.capture_time, frame.annex_b));
}

}  // namespace video_streamer
