#include "virtual_camera/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}
#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "support/log.h"
#include "virtual_camera/codec_library.h"

namespace virtual_camera {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

class AvDecoder final : public H264Decoder {
 public:
  explicit AvDecoder(std::shared_ptr<const CodecLibrary> lib) : lib_(std::move(lib)) {
    // The codec's log level is the library's own setting for the whole process; every decoder
    // we make sets it again (the same value), so no flag of ours has to remember it was done.
    lib_->log_set_level(AV_LOG_QUIET);
  }
  ~AvDecoder() override {
    close();
    lib_->packet_free(&packet_);
    lib_->frame_free(&frame_);
  }

  int decode(std::span<const std::uint8_t> data, BgraPicture& picture) override {
    // A picture of the same size as the last one reuses its buffer.
    const int status = decode_into(data, picture);
    if (status != kDecodedPicture) {
      picture.width = picture.height = 0;
      picture.pixels.clear();
    }
    return status;
  }

 private:
  int decode_into(std::span<const std::uint8_t> data, BgraPicture& picture) {
    if (data.empty()) return kInvalidArguments;
    bool changed = false;
    std::vector<NalUnit> pictures;
    for (const NalUnit& unit : split_annex_b(data)) {
      switch (unit.type()) {
        case 9:
          break;  // access unit delimiter
        case 7:
          changed = store(sps_, unit) || changed;
          break;
        case 8:
          changed = store(pps_, unit) || changed;
          break;
        default:
          pictures.push_back(unit);
      }
    }
    if (changed) close();
    if (sps_.empty() || pps_.empty() || pictures.empty()) return kNoPicture;

    // A fresh codec learns the parameter sets first.
    packet_bytes_.clear();
    if (!context_) {
      if (int status = open(); status != 0) return status;
      append(sps_);
      append(pps_);
    }
    for (const NalUnit& unit : pictures) append(unit.bytes);

    // The codec reads a little past the end of a packet: zeros there.
    const std::size_t size = packet_bytes_.size();
    packet_bytes_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = packet_bytes_.data();
    packet_->size = static_cast<int>(size);
    int status = lib_->send_packet(context_, packet_);
    lib_->packet_unref(packet_);
    if (status < 0) return status;
    status = lib_->receive_frame(context_, frame_);
    if (status == AVERROR(EAGAIN)) return kNoPicture;
    if (status < 0) return status;
    status = to_bgra(picture);
    lib_->frame_unref(frame_);
    return status;
  }


 public:
  bool open_once() {
    packet_ = lib_->packet_alloc();
    frame_ = lib_->frame_alloc();
    return packet_ && frame_;
  }

 private:
  static bool store(std::vector<std::uint8_t>& copy, const NalUnit& unit) {
    if (copy.size() == unit.bytes.size() && std::equal(copy.begin(), copy.end(), unit.bytes.begin())) return false;
    copy.assign(unit.bytes.begin(), unit.bytes.end());
    return true;
  }

  void append(std::span<const std::uint8_t> unit) {
    packet_bytes_.insert(packet_bytes_.end(), std::begin(kStartCode), std::end(kStartCode));
    packet_bytes_.insert(packet_bytes_.end(), unit.begin(), unit.end());
  }

  int open() {
    const AVCodec* codec = lib_->find_decoder_by_name("h264");
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    context_ = lib_->alloc_context3(codec);
    if (!context_) return kOutOfMemory;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->thread_count = 1;
    context_->thread_type = 0;
    if (int status = lib_->open2(context_, codec, nullptr); status < 0) {
      lib_->free_context(&context_);
      return status;
    }
    return 0;
  }

  void close() {
    if (context_) lib_->free_context(&context_);
  }

  int to_bgra(BgraPicture& picture) {
    const int w = frame_->width;
    const int h = frame_->height;
    if (w <= 0 || h <= 0) return AVERROR_INVALIDDATA;
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) return AVERROR_PATCHWELCOME;
    try {
      picture.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);  // no new pages when kept
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    const bool full_range = format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG;
    const bool bt709 = frame_->colorspace == AVCOL_SPC_BT709;
    auto convert = full_range ? libyuv::J420ToARGB : (bt709 ? libyuv::H420ToARGB : libyuv::I420ToARGB);
    if (full_range && bt709) {
      // Full-range BT.709: libyuv's matrix form.
      libyuv::I420ToARGBMatrix(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                               frame_->data[2], frame_->linesize[2], picture.pixels.data(), w * 4,
                               &libyuv::kYuvF709Constants, w, h);
    } else if (convert(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1], frame_->data[2],
                       frame_->linesize[2], picture.pixels.data(), w * 4, w, h) != 0) {
      return AVERROR_INVALIDDATA;
    }
    picture.width = static_cast<std::uint32_t>(w);
    picture.height = static_cast<std::uint32_t>(h);
    return kDecodedPicture;
  }

  std::shared_ptr<const CodecLibrary> lib_;  // first, so it goes last
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
  std::vector<std::uint8_t> packet_bytes_;
};

}  // namespace

std::vector<NalUnit> split_annex_b(std::span<const std::uint8_t> data) {
  std::vector<NalUnit> units;
  const std::size_t n = data.size();
  std::size_t start = SIZE_MAX;  // first byte of the current unit
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        std::size_t end = i;
        if (end > start && data[end - 1] == 0) --end;  // the leading zero of a 4-byte code
        if (end > start) units.push_back({data.subspan(start, end - start)});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < n) units.push_back({data.subspan(start)});
  return units;
}

bool holds_idr_slice(std::span<const std::uint8_t> d) {
  for (std::size_t i = 0; i + 4 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && (d[i + 4] & 0x1F) == 5) return true;
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 5) return true;
  return false;
}

std::unique_ptr<H264Decoder> make_h264_decoder() {
  auto lib = load_codec_library();
  if (!lib) {
    support::log_line("[orbalune-camera] ", lib.error());
    return nullptr;
  }
  auto decoder = std::make_unique<AvDecoder>(std::move(*lib));
  if (!decoder->open_once()) return nullptr;
  return decoder;
}

std::string decode_failure_text(int status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>(status));
  // Leading zeros are not written.
  std::string text(hex);
  const auto first = text.find_first_not_of('0');
  text = first == std::string::npos ? "0" : text.substr(first);
  return "Native camera decode failed: 0x" + text;
}

void rotate_bgra_portable(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t width,
                          std::uint32_t height, std::uint32_t degrees) {
  const std::uint32_t out_width = (degrees == 90 || degrees == 270) ? height : width;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t col = x, row = y;
      if (degrees == 90) col = height - 1 - y, row = x;
      else if (degrees == 180) col = width - 1 - x, row = height - 1 - y;
      else if (degrees == 270) col = y, row = width - 1 - x;
      const std::size_t from = (static_cast<std::size_t>(y) * width + x) * 4;
      const std::size_t to = (static_cast<std::size_t>(row) * out_width + col) * 4;
      std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(from), 4, dst.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
}

BgraPicture rotate_bgra(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                        std::uint32_t degrees) {
  if (width < 1 || width > 4096 || height < 1 || height > 4096 ||
      pixels.size() != static_cast<std::size_t>(width) * height * 4)
    return {};
  BgraPicture out;
  if (degrees == 0) {
    out.width = width;
    out.height = height;
    out.pixels.assign(pixels.begin(), pixels.end());
    return out;
  }
  const bool quarter = degrees == 90 || degrees == 270;
  out.width = quarter ? height : width;
  out.height = quarter ? width : height;
  out.pixels.assign(pixels.size(), 0);
  int status = -1;
  if (degrees == 90 || degrees == 180 || degrees == 270) {
    status = libyuv::ARGBRotate(pixels.data(), static_cast<int>(width * 4), out.pixels.data(),
                                static_cast<int>(out.width * 4), static_cast<int>(width), static_cast<int>(height),
                                static_cast<libyuv::RotationMode>(degrees));
  }
  if (status != 0) rotate_bgra_portable(pixels, out.pixels, width, height, degrees);
  return out;
}

}  // namespace virtual_camera
