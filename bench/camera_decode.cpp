// Full HD camera access units to the frame message handed to the frame server: the camera
// decoder (its own unit scan, libavcodec, the BGRA conversion) and the message build, beside a
// bare libavcodec + libyuv I420ToARGB loop over the same units in the same run. The stream is
// made at start by ffmpeg with libx264 (delimiters on, no B-frames), as a phone sends it.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#include <libyuv.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "bench/goals.h"
#include "virtual_camera/frame_server.h"
#include "virtual_camera/h264_decoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kFrames = 30;

const std::vector<Bytes>& units() {
  static const std::vector<Bytes> all = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("orbalune-bench-camera-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "camera.h264";
    const std::string command =
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
        std::to_string(kFrames) + " -c:v libx264 -preset veryfast -bf 0 -g " + std::to_string(kFrames) +
        " -x264-params aud=1 -pix_fmt yuv420p -f h264 -y '" + file.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the stream");
    std::ifstream in(file, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove_all(dir);
    std::vector<Bytes> out;
    std::size_t begin = 0;
    for (std::size_t i = 1; i + 4 < bytes.size(); ++i) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1 && (bytes[i + 4] & 0x1F) == 9) {
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(i));
        begin = i;
      }
    }
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end());
    return out;
  }();
  return all;
}

void BM_CameraDecoderToFrameMessage(benchmark::State& state) {
  const auto& all = units();
  std::int64_t frames = 0;
  // As the decoder thread and publish_frame hold them: one picture kept from unit to unit, and
  // message buffers that come back once sent.
  auto buffers = virtual_camera::MessageBuffers::create();
  virtual_camera::BgraPicture picture;
  for (auto _ : state) {
    auto decoder = virtual_camera::make_h264_decoder();
    for (const auto& unit : all) {
      if (decoder->decode(unit, picture) != virtual_camera::kDecodedPicture) {
        state.SkipWithError("no picture");
        return;
      }
      auto message = buffers->message(picture.width, picture.height, picture.pixels);
      benchmark::DoNotOptimize(message->data());
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
}

// The reference: libavcodec fed the same units, each picture converted into one tight buffer.
void BM_BareLibavcodecAndI420ToARGB(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  const auto& all = units();
  std::int64_t frames = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& unit : all) {
      packet->data = const_cast<std::uint8_t*>(unit.data());
      packet->size = static_cast<int>(unit.size());
      avcodec_send_packet(ctx, packet);
      if (avcodec_receive_frame(ctx, frame) != 0) {
        state.SkipWithError("no picture");
        break;
      }
      Bytes pixels(static_cast<std::size_t>(frame->width) * frame->height * 4);
      libyuv::I420ToARGB(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                         frame->linesize[2], pixels.data(), frame->width * 4, frame->width, frame->height);
      benchmark::DoNotOptimize(pixels.data());
      av_frame_unref(frame);
      ++frames;
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  state.SetItemsProcessed(frames);
}

BENCHMARK(BM_BareLibavcodecAndI420ToARGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraDecoderToFrameMessage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_MAIN(bench::ratio("full HD camera access unit → frame message", bench::time_of("BM_CameraDecoderToFrameMessage"),
                        "bare libavcodec and I420ToARGB on the same units", bench::time_of("BM_BareLibavcodecAndI420ToARGB")))
