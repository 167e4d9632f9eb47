// The second screen's hot path at 1080p: a captured BGRA frame through BGRA to I420, x264, the
// start-code rewrite and the media packet (encode, and capture to packet queued), with delta
// frames and keyframes reported apart; beside them a bare x264 loop with the same settings on
// a picture already in I420, measured in the same run. The figures are p50 per frame and that
// p50 as a fraction of the 60 Hz frame period. The cursor step with an unchanged 256 x 256
// cursor is reported as a fraction of its 8 ms step. Run on two cores: taskset -c 0-1.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <vector>

extern "C" {
#include <x264.h>
}
#include <libyuv/convert.h>

#include "platform/cg.h"
#include "platform/sim.h"
#include "video_streamer/video_streamer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFramePeriodMs = 1000.0 / 60;
constexpr double kCursorStepMs = 8;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kRate = 60;

void set_display() {
  platform::sim_reset();
  platform::sim_set("displays", nlohmann::json::array({{{"id", 1u}, {"width", kWidth}, {"height", kHeight}}}));
  platform::sim_set("cursor", {{"x", -10}, {"y", -10}});
}

double p50_ms(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

void report(benchmark::State& state, std::vector<double>& samples, double period_ms) {
  const double p50 = p50_ms(samples);
  state.counters["p50_ms"] = p50;
  state.counters["p50_of_period"] = p50 / period_ms;
}

// Frames of the simulated display, captured once; the red byte differs from frame to frame.
std::vector<platform::cg::Image> captures(std::size_t n) {
  set_display();
  std::vector<platform::cg::Image> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(*platform::cg::display_create_image(1));
  return out;
}

void drain(video_streamer::H264Encoder& encoder, std::vector<std::vector<std::uint8_t>>* packets) {
  auto& q = *encoder.queue();
  std::lock_guard lock(q.mutex);
  for (auto& f : q.frames)
    if (packets) packets->push_back(video_streamer::screen_packet(f));
  q.frames.clear();
}

// Encode: conversion, x264, rewrite and packet, for delta frames (keyframe = false) or
// forced keyframes.
void BM_Encode(benchmark::State& state, bool keyframes) {
  auto frames = captures(16);
  auto encoder = std::move(*video_streamer::H264Encoder::create(kWidth, kHeight, kRate));
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<double> samples;
  std::uint32_t n = 0;
  for (auto _ : state) {
    const auto& f = frames[n % frames.size()];
    const auto start = Clock::now();
    (void)encoder->encode(f.data, f.bytes_per_row, 0, n, keyframes || n == 0);
    drain(*encoder, &packets);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    packets.clear();
    ++n;
  }
  report(state, samples, kFramePeriodMs);
}
BENCHMARK_CAPTURE(BM_Encode, delta_frames, false)->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK_CAPTURE(BM_Encode, keyframes, true)->Unit(benchmark::kMillisecond)->Iterations(60);

// Capture to packet queued: the simulated capture, then everything above, then the packet on a
// queue as the session's channel takes it.
void BM_CaptureToQueued(benchmark::State& state) {
  set_display();
  auto encoder = std::move(*video_streamer::H264Encoder::create(kWidth, kHeight, kRate));
  std::vector<std::vector<std::uint8_t>> queued;
  std::vector<double> samples;
  std::uint32_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto image = platform::cg::display_create_image(1);
    (void)encoder->encode(image->data, image->bytes_per_row, 0, n, video_streamer::is_forced_keyframe(n, kRate));
    drain(*encoder, &queued);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    queued.clear();
    ++n;
  }
  report(state, samples, kFramePeriodMs);
}
BENCHMARK(BM_CaptureToQueued)->Unit(benchmark::kMillisecond)->Iterations(240);

// Reference: bare x264 with the same settings on the same frames, converted to I420 before the
// clock starts; no start-code rewrite, no packet.
void BM_BareX264(benchmark::State& state) {
  auto frames = captures(16);
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_width = kWidth;
  p.i_height = kHeight;
  p.i_fps_num = kRate;
  p.i_fps_den = 1;
  p.i_bframe = 0;
  p.i_frame_reference = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = 20'000;
  p.i_keyint_max = 2 * kRate;
  p.i_scenecut_threshold = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  x264_param_apply_profile(&p, "baseline");
  x264_t* encoder = x264_encoder_open(&p);
  std::vector<x264_picture_t> pictures(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    x264_picture_t& pic = pictures[i];
    x264_picture_alloc(&pic, X264_CSP_I420, kWidth, kHeight);
    libyuv::ARGBToI420(frames[i].data.data(), static_cast<int>(frames[i].bytes_per_row), pic.img.plane[0],
                       pic.img.i_stride[0], pic.img.plane[1], pic.img.i_stride[1], pic.img.plane[2], pic.img.i_stride[2],
                       kWidth, kHeight);
  }
  std::vector<double> samples;
  std::int64_t n = 0;
  for (auto _ : state) {
    x264_picture_t& pic = pictures[static_cast<std::size_t>(n) % pictures.size()];
    pic.i_pts = n;
    pic.i_type = n == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &pic, &out));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++n;
  }
  for (auto& pic : pictures) x264_picture_clean(&pic);
  x264_encoder_close(encoder);
  report(state, samples, kFramePeriodMs);
}
BENCHMARK(BM_BareX264)->Unit(benchmark::kMillisecond)->Iterations(240);

// The cursor loop's step with an unchanged 256 x 256 system cursor on the display.
void BM_CursorStep(benchmark::State& state) {
  set_display();
  platform::sim_set("cursor", {{"x", 500}, {"y", 500}});
  platform::sim_set("systemCursor", {{"width", 256},
                                     {"height", 256},
                                     {"representations", {{{"pixelsWide", 256}, {"pixelsHigh", 256}, {"bgra", {9, 9, 9, 255}}}}}});
  video_streamer::CursorCache cache;
  video_streamer::CursorLoopState loop;
  std::size_t sent = 0;
  auto sink = std::make_shared<const std::function<void(std::vector<std::uint8_t>)>>(
      [&](std::vector<std::uint8_t> bytes) { sent += bytes.size(); });
  std::vector<double> samples;
  std::uint64_t now = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    video_streamer::cursor_step(loop, cache, 1, kWidth, kHeight, sink, now);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    now += 8;
  }
  benchmark::DoNotOptimize(sent);
  report(state, samples, kCursorStepMs);
}
BENCHMARK(BM_CursorStep)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
