#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cable_transport/cable_frame.h"
#include "media_transport/media_transport.h"

namespace {

using cable_transport::FrameReader;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes stream_of(const std::vector<Bytes>& payloads) {
  Bytes out;
  for (const auto& p : payloads) {
    auto s = cable_transport::append_frame(out, p);
    EXPECT_TRUE(s) << s.error();
  }
  return out;
}

// What a reader made of a stream: the payloads it delivered and, when it gave up, why.
struct Outcome {
  std::vector<Bytes> payloads;
  std::optional<std::string> error;
};

// Feeds `stream` cut at the given (ascending) offsets; each chunk is its own heap block of
// exactly its size, so a read past a chunk's end shows under AddressSanitizer.
Outcome feed_split(FrameReader& reader, const Bytes& stream, const std::vector<std::size_t>& cuts) {
  Outcome out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    std::vector<std::uint8_t> chunk(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                    stream.begin() + static_cast<std::ptrdiff_t>(end));
    chunk.shrink_to_fit();
    std::span<const std::uint8_t> in(chunk);
    for (;;) {
      auto r = reader.next(in);
      if (!r) {
        out.error = r.error();
        return out;
      }
      if (!*r) break;
      out.payloads.push_back(std::move(**r));
    }
    EXPECT_TRUE(in.empty());
    start = end;
  }
  return out;
}

Outcome feed_split(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  FrameReader reader;
  return feed_split(reader, stream, cuts);
}

std::vector<Bytes> sample_payloads() {
  Bytes media = media_transport::MediaPacket::encode(media_transport::MediaPacket::make(4, 0, 0, 1, 2, text_bytes(R"({"x":1})")));
  Bytes binary(300);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(255 - i);
  return {Bytes{'{'}, text_bytes(R"({"type":"client.hello","token":"ab"})"), media, binary, Bytes{0}};
}

struct HeaderCase {
  std::size_t size;
  Bytes header;
};

TEST(CableFrameWrite, PrefixesTheLengthBigEndian) {
  const HeaderCase cases[] = {
      {1, {0, 0, 0, 1}},
      {255, {0, 0, 0, 0xFF}},
      {256, {0, 0, 1, 0}},
      {65536, {0, 1, 0, 0}},
      {0x123456, {0, 0x12, 0x34, 0x56}},
      {12'582'912, {0, 0xC0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto h = cable_transport::frame_header(c.size);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(Bytes(h->begin(), h->end()), c.header);
  }
  auto frame = cable_transport::encode_frame(text_bytes("hi"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Bytes{0, 0, 0, 2, 'h', 'i'}));
}

TEST(CableFrameWrite, RefusesPayloadsTheReaderWouldRefuse) {
  for (std::size_t size : {std::size_t{0}, std::size_t{12'582'913}, std::size_t{0x1'0000'0001}}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(cable_transport::frame_header(size));
  }
  EXPECT_EQ(cable_transport::encode_frame({}).error(), "cable frame payload is empty");
  Bytes too_big(12'582'913, 'x');
  Bytes out{1, 2, 3};
  auto s = cable_transport::append_frame(out, too_big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "cable frame payload of 12582913 bytes exceeds the limit of 12582912 bytes");
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(CableFrameWrite, BudgetIsTwoSecondsPlusTheLengthAtTwoMebibytesPerSecond) {
  using std::chrono::milliseconds;
  const std::pair<std::size_t, milliseconds> cases[] = {
      {0, milliseconds(2000)},         {1, milliseconds(2000)},          {2097, milliseconds(2000)},
      {2098, milliseconds(2001)},      {2'097'151, milliseconds(2999)},  {2'097'152, milliseconds(3000)},
      {65'536, milliseconds(2031)},    {12'582'912, milliseconds(8000)},
  };
  for (const auto& [size, budget] : cases) EXPECT_EQ(cable_transport::frame_write_budget(size), budget) << size;
}

TEST(CableFrameClassify, MediaPayloadsStartWithTheMagic) {
  EXPECT_TRUE(cable_transport::is_media_payload(text_bytes("OLMP")));
  EXPECT_TRUE(cable_transport::is_media_payload(text_bytes("OLMPgarbage")));
  EXPECT_FALSE(cable_transport::is_media_payload(text_bytes("OLM")));
  EXPECT_FALSE(cable_transport::is_media_payload(text_bytes("olmp....")));
  EXPECT_FALSE(cable_transport::is_media_payload(text_bytes(R"({"type":"x"})")));
}

TEST(CableFrameRead, ReadsBackWhatWasWritten) {
  const auto payloads = sample_payloads();
  const auto out = feed_split(stream_of(payloads), {});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.payloads, payloads);
}

TEST(CableFrameRead, ReassemblesAcrossEverySplitPoint) {
  const auto payloads = sample_payloads();
  const Bytes stream = stream_of(payloads);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const auto out = feed_split(stream, {cut});
    ASSERT_FALSE(out.error) << "cut at " << cut;
    ASSERT_EQ(out.payloads, payloads) << "cut at " << cut;
  }
}

TEST(CableFrameRead, ReassemblesAcrossEveryPairOfSplitPoints) {
  const std::vector<Bytes> payloads = {Bytes{'a'}, text_bytes("{\"type\":\"k\"}"), text_bytes("OLMP....."), Bytes{1, 2}};
  const Bytes stream = stream_of(payloads);
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      const auto out = feed_split(stream, {a, b});
      ASSERT_FALSE(out.error) << a << "," << b;
      ASSERT_EQ(out.payloads, payloads) << a << "," << b;
    }
  }
}

TEST(CableFrameRead, ReassemblesOneByteAtATime) {
  const auto payloads = sample_payloads();
  const Bytes stream = stream_of(payloads);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  const auto out = feed_split(stream, cuts);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.payloads, payloads);
}

TEST(CableFrameRead, AnEmptyChunkDeliversNothing) {
  FrameReader reader;
  std::span<const std::uint8_t> in;
  auto r = reader.next(in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(reader.mid_frame());
}

TEST(CableFrameRead, AcceptsTheLargestFrame) {
  Bytes payload(12'582'912);
  payload.front() = 0x11;
  payload.back() = 0x22;
  const Bytes stream = stream_of({payload, Bytes{7}});
  const auto out = feed_split(stream, {3, 70'000, stream.size() - 3});
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.payloads.size(), 2u);
  EXPECT_TRUE(out.payloads[0] == payload);
  EXPECT_EQ(out.payloads[1], Bytes{7});
}

struct BadLengthCase {
  const char* name;
  Bytes prefix;
};

TEST(CableFrameRead, RefusesLengthZeroAndAboveTheLimitInTheLinksWords) {
  const BadLengthCase cases[] = {
      {"zero", {0, 0, 0, 0}},
      {"limit plus one", {0, 0xC0, 0, 1}},
      {"largest", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"high byte set", {0x80, 0, 0, 1}},
  };
  for (std::string_view wording : {cable_transport::kInvalidFrameLength, cable_transport::kInvalidAndroidFrameLength}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(wording) + ": " + c.name);
      // Two good frames, then the bad prefix, then bytes that would look like a good frame.
      Bytes stream = stream_of({text_bytes("one"), text_bytes("two")});
      stream.insert(stream.end(), c.prefix.begin(), c.prefix.end());
      const Bytes after = stream_of({text_bytes("three")});
      stream.insert(stream.end(), after.begin(), after.end());
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameReader reader(wording);
        const auto out = feed_split(reader, stream, {cut});
        ASSERT_EQ(out.error, std::string(wording)) << "cut at " << cut;
        // Frames before the bad prefix still arrive; nothing after it does.
        ASSERT_EQ(out.payloads, (std::vector<Bytes>{text_bytes("one"), text_bytes("two")})) << "cut at " << cut;
        // The reader stays failed and consumes nothing more.
        EXPECT_TRUE(reader.failed());
        std::span<const std::uint8_t> more(after);
        auto again = reader.next(more);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), wording);
        EXPECT_EQ(more.size(), after.size());
      }
    }
  }
}

TEST(CableFrameRead, ReportsWhereTheStreamEnded) {
  const Bytes stream = stream_of({text_bytes("abc")});  // 00 00 00 03 'a' 'b' 'c'
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, cable_transport::kUnexpectedEndOfFile},       // nothing read
      {2, cable_transport::kUnexpectedEndOfFile},       // inside the prefix
      {4, cable_transport::kFailedToFillWholeBuffer},   // prefix read, no payload yet
      {6, cable_transport::kFailedToFillWholeBuffer},   // inside the payload
      {7, cable_transport::kUnexpectedEndOfFile},       // between frames
  };
  for (const auto& [length, error] : cases) {
    SCOPED_TRACE(length);
    FrameReader reader;
    const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    const auto out = feed_split(reader, part, {});
    ASSERT_FALSE(out.error);
    EXPECT_EQ(reader.end_of_stream_error(), error);
    EXPECT_EQ(reader.mid_frame(), length != 0 && length != 7);
  }
}

}  // namespace
