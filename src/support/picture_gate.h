// Bounds what decoding pictures from outside (covers, button pictures, thumbnails) costs in
// memory: a decoded picture holds width x height x channels bytes, and a decoder briefly holds
// about as much again, so a few large pictures decoded at once would take gigabytes. Small
// pictures pass at once; at most `large_at_once` large ones hold their pixels at a time, and a
// further one waits for a pass. One gate belongs to one program: the composition root makes it
// and hands it to every feature that decodes pictures from outside, and each such decode goes
// through it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace support {

class PictureGate {
 public:
  // Above this many pixels (2048 x 2048) a picture counts as large.
  static constexpr std::uint64_t kLargePixels = 2048ULL * 2048ULL;
  static constexpr unsigned kLargeAtOnce = 2;

  explicit PictureGate(unsigned large_at_once = kLargeAtOnce, std::uint64_t large_pixels = kLargePixels);
  PictureGate(const PictureGate&) = delete;
  PictureGate& operator=(const PictureGate&) = delete;

  // Held while a picture's pixels exist; dropping it lets the next large picture in. It may
  // outlive the gate.
  using Pass = std::shared_ptr<void>;

  // A pass for decoding a picture of `pixels` pixels, counted as one decode. Blocking: for a
  // large picture it waits while `large_at_once` large passes are out, so run it where waiting
  // is allowed (the blocking pool, a worker thread), and never while holding a large pass.
  Pass enter(std::uint64_t pixels);

  // How many pictures have been let through to be decoded, how many large passes are out now
  // and the most that ever were at once; for tests and diagnostics.
  std::uint64_t decodes() const;
  unsigned large_out() const;
  unsigned most_large_out() const;

 private:
  struct Slots {
    std::mutex mutex;
    std::condition_variable freed;
    unsigned out = 0;
    unsigned most_out = 0;
    std::uint64_t decodes = 0;
  };
  const unsigned large_at_once_;
  const std::uint64_t large_pixels_;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

}  // namespace support
