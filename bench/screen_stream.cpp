// The second screen's hot path at 1080p: a BGRA frame through BGRA to I420, x264, the
// start-code rewrite and the media packet, with delta frames and keyframes reported apart,
// beside a bare loop of libyuv's ARGBToI420 and x264 with the same settings on the same frames,
// measured in the same run. The frames are camera-like (texture, noise, a moving scene), not
// the simulated display's gradients, which x264 encodes far more cheaply than a real picture.
// The figures are p50 per frame and that p50 as a fraction of the 60 Hz frame period. Capture
// to packet queued (the simulated display's frames) and the cursor step with an unchanged
// 256 x 256 cursor (a fraction of its 8 ms step) are shown without a reference. Run on two
// cores: taskset -c 2-3.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <vector>

extern "C" {
#include <x264.h>
}
#include <libyuv/convert.h>

#include "bench/goals.h"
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

// Camera-like BGRA frames: a lit scene of smooth shapes with fine texture and sensor noise,
// panning a few pixels per frame, so that x264 has real detail and motion to code.
std::vector<platform::cg::Image> camera_like_frames(std::size_t n) {
  std::vector<platform::cg::Image> out;
  std::uint32_t seed = 0x2545F491u;
  for (std::size_t f = 0; f < n; ++f) {
    platform::cg::Image image{kWidth, kHeight, std::size_t{kWidth} * 4, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
    const int pan = static_cast<int>(f) * 3;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::uint8_t* row = image.data.data() + std::size_t{y} * image.bytes_per_row;
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const int sx = static_cast<int>(x) + pan, sy = static_cast<int>(y) + pan / 3;
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>(seed >> 28) - 8;
        const int texture = ((sx * 7) ^ (sy * 13)) & 31;
        const int shade = (sx / 5 + sy / 3) & 255;
        const bool disc = (sx % 480 - 240) * (sx % 480 - 240) + (sy % 360 - 180) * (sy % 360 - 180) < 120 * 120;
        auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
        row[4 * x + 0] = clamp(shade / 2 + texture + noise + (disc ? 60 : 0));
        row[4 * x + 1] = clamp(shade + texture / 2 + noise);
        row[4 * x + 2] = clamp(255 - shade / 2 + noise + (disc ? -40 : 20));
        row[4 * x + 3] = 255;
      }
    }
    out.push_back(std::move(image));
  }
  return out;
}

const std::vector<platform::cg::Image>& bench_frames() {
  static const std::vector<platform::cg::Image> f = camera_like_frames(16);
  return f;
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
  const auto& frames = bench_frames();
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

// Reference: libyuv's ARGBToI420 into one picture and bare x264 with the same settings on the
// same frames, both timed; no start-code rewrite, no packet.
void BM_BareX264(benchmark::State& state, bool keyframes) {
  const auto& frames = bench_frames();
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
  x264_picture_t pic;
  x264_picture_alloc(&pic, X264_CSP_I420, kWidth, kHeight);
  std::vector<double> samples;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto& f = frames[static_cast<std::size_t>(n) % frames.size()];
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const auto start = Clock::now();
    libyuv::ARGBToI420(f.data.data(), static_cast<int>(f.bytes_per_row), pic.img.plane[0], pic.img.i_stride[0],
                       pic.img.plane[1], pic.img.i_stride[1], pic.img.plane[2], pic.img.i_stride[2], kWidth, kHeight);
    pic.i_pts = n;
    pic.i_type = keyframes || n == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &pic, &out));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++n;
  }
  x264_picture_clean(&pic);
  x264_encoder_close(encoder);
  report(state, samples, kFramePeriodMs);
}
BENCHMARK_CAPTURE(BM_BareX264, delta_frames, false)->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK_CAPTURE(BM_BareX264, keyframes, true)->Unit(benchmark::kMillisecond)->Iterations(60);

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

BENCH_MAIN(bench::ratio("1080p screen delta frame: BGRA → I420, x264, rewrite, packet (p50)",
                        bench::counter_of("BM_Encode/delta_frames", "p50_ms"), "bare ARGBToI420 and x264, same settings and frames (p50)",
                        bench::counter_of("BM_BareX264/delta_frames", "p50_ms"), 1.1),
           bench::ratio("the same for a keyframe (p50)", bench::counter_of("BM_Encode/keyframes", "p50_ms"),
                        "bare ARGBToI420 and x264 keyframe (p50)", bench::counter_of("BM_BareX264/keyframes", "p50_ms"), 1.1),
           bench::bound("the delta frame's p50", bench::counter_of("BM_Encode/delta_frames", "p50_of_period"),
                        "the 60 Hz frame period"),
           bench::bound("capture to packet queued (simulated display frames, p50)",
                        bench::counter_of("BM_CaptureToQueued", "p50_of_period"), "the 60 Hz frame period"),
           bench::bound("cursor step, unchanged 256×256 cursor (p50)", bench::counter_of("BM_CursorStep", "p50_of_period"),
                        "its 8 ms step"))
