// Native gestures: strict base64 against OpenSSL's encoder, recognition and phases, the capture
// sequence's targets, the message round trip through the simulated seat, the receive checks in
// their order, and the Escape that ends a peer's gesture.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "computer_gesture/computer_gesture.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace computer_gesture {
namespace {

using nlohmann::json;
namespace cg = platform::cg;

std::string openssl_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(GestureBase64, RoundTripsEveryLengthAsOpenSslEncodes) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size <= 70; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const auto text = base64_encode(bytes);
    EXPECT_EQ(text, openssl_base64(bytes)) << size;
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << size;
    EXPECT_EQ(*back, bytes) << size;
  }
}

TEST(GestureBase64, RefusesWhatIsNotCanonicalBase64) {
  const char* refused[] = {
      "A",          // not whole groups
      "AAAAA",      //
      "AB=C",       // padding inside a group
      "A===",       // three padding characters
      "====",       //
      "AA==AA==",   // padding before the end
      "AB==",       // bits left over beside two padding characters
      "AAB=",       // bits left over beside one
      "AA A",       // white space
      "AAAA\n",     //
      "AB-_",       // the URL alphabet
      "AA\xc3\xa9", // not ASCII
      "AAA\0"       // (cut at the NUL: "AAA" is not whole groups)
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  EXPECT_FALSE(base64_decode(std::string_view("AAA\0", 4)).has_value());
  // Canonical padding gives exactly the encoded bytes (OpenSSL's block decoder pads to 3).
  EXPECT_EQ(base64_decode("AA==").value(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(base64_decode("AAA=").value(), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(base64_decode("").value(), std::vector<std::uint8_t>{});
}

cg::Event gesture(cg::EventType type, std::int64_t phase_bits, std::int64_t hid_type = 23) {
  cg::Event e;
  e.type = type;
  e.location = cg::Point{12, 34};
  if (type == cg::EventType::DockGesture) cg::set_integer_field(e, cg::EventField::GestureHidType, hid_type);
  cg::set_integer_field(e, cg::EventField::GesturePhase, phase_bits);
  return e;
}

TEST(GestureEvents, RecognitionAndPhase) {
  struct Case {
    const char* what;
    cg::Event event;
    bool gesture;
  };
  cg::Event moved;
  moved.type = cg::EventType::MouseMoved;
  const Case cases[] = {
      {"type 29", gesture(cg::EventType::Gesture, 0), true},
      {"type 30 of a dock swipe", gesture(cg::EventType::DockGesture, 1), true},
      {"type 30 of another HID event", gesture(cg::EventType::DockGesture, 1, 22), false},
      {"a move", moved, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_gesture(c.event), c.gesture) << c.what;
  EXPECT_EQ(phase(gesture(cg::EventType::DockGesture, 8)), 8u);
  EXPECT_EQ(phase(moved), 0u);
}

TEST(GestureEvents, MarkerIsFieldFortyTwo) {
  cg::Event e;
  EXPECT_FALSE(is_own_event(e));
  mark_own_event(e);
  EXPECT_EQ(cg::integer_field(e, cg::EventField::EventSourceUserData), kOwnEventMarker);
  EXPECT_TRUE(is_own_event(e));
  cg::set_integer_field(e, cg::EventField::EventSourceUserData, 1);
  EXPECT_FALSE(is_own_event(e));
}

TEST(CaptureSequenceTargets, FollowTheSequenceAndItsCandidate) {
  struct Step {
    const char* what;
    cg::Event event;
    std::optional<std::string> candidate;
    std::optional<std::string> target;  // the answer
    std::optional<std::string> kept;    // the sequence's target afterwards
  };
  const std::optional<std::string> none;
  const std::string b = "B", c = "C";
  cg::Event key;
  key.type = cg::EventType::KeyDown;
  const Step steps[] = {
      {"a 29 without a sequence acts locally", gesture(cg::EventType::Gesture, 0), b, none, none},
      {"a 30 starts toward B", gesture(cg::EventType::DockGesture, 1), b, b, b},
      {"a 29 follows it", gesture(cg::EventType::Gesture, 0), b, b, b},
      {"no gesture leaves it alone", key, none, none, b},
      {"a changing 30 continues", gesture(cg::EventType::DockGesture, 2), b, b, b},
      {"the ending 30 still goes to B", gesture(cg::EventType::DockGesture, 4), b, b, b},
      {"the 29 after the ending goes to B and ends it", gesture(cg::EventType::Gesture, 0), b, b, none},
      {"the next 29 acts locally", gesture(cg::EventType::Gesture, 0), b, none, none},
      {"a new sequence toward B", gesture(cg::EventType::DockGesture, 1), b, b, b},
      {"the pointer moved to C: the sequence restarts there", gesture(cg::EventType::DockGesture, 2), c, c, c},
      {"a 29 under a changed candidate has no target", gesture(cg::EventType::Gesture, 0), b, none, none},
      {"toward C again", gesture(cg::EventType::DockGesture, 1), c, c, c},
      {"the pointer came home", gesture(cg::EventType::Gesture, 0), none, none, none},
      {"a cancelled 30 goes and ends", gesture(cg::EventType::DockGesture, 8), b, b, b},
      {"its 29 goes and ends the sequence", gesture(cg::EventType::Gesture, 0), b, b, none},
  };
  CaptureSequence sequence;
  for (const auto& s : steps) {
    EXPECT_EQ(sequence.target(s.event, s.candidate), s.target) << s.what;
    EXPECT_EQ(sequence.current_target(), s.kept) << s.what;
  }
  ASSERT_EQ(sequence.target(gesture(cg::EventType::DockGesture, 1), b), b);
  sequence.clear();
  EXPECT_EQ(sequence.current_target(), none);
  EXPECT_FALSE(sequence.ending());
}

std::vector<json> posts() { return platform::journal_entries("cg.post"); }

class GestureReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset(json{{"cursor", {{"x", 700}, {"y", 300}}}});
    platform::journal_clear();
  }
  void TearDown() override { platform::sim_reset(); }
};

TEST_F(GestureReplayTest, EncodedGestureIsReplayedAtThePointerMarkedAndTracked) {
  auto swipe = gesture(cg::EventType::DockGesture, 1);
  cg::set_event_timestamp(swipe, 5);
  auto message = encode(swipe);
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ((*message)["type"], "computer.gesture");
  EXPECT_EQ((*message)["eventType"], 30);
  // The message goes between computers as text.
  const json wire = json::parse(message->dump());

  GestureReplay replay;
  ASSERT_TRUE(replay.receive(wire, "remote:A").has_value());
  EXPECT_TRUE(replay.active("remote:A"));
  EXPECT_FALSE(replay.active("remote:B"));
  auto p = posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["tap"], "session");
  EXPECT_EQ(p[0]["type"], 30);
  // Where this Mac's pointer is, not where the sender's was.
  EXPECT_EQ(p[0]["x"], 700);
  EXPECT_EQ(p[0]["y"], 300);
  EXPECT_EQ(p[0]["fields"]["42"], kOwnEventMarker);
  EXPECT_EQ(p[0]["fields"]["110"], 23);
  EXPECT_EQ(p[0]["fields"]["132"], 1);

  // The ending phase ends the peer's gesture; a 29 changes nothing.
  ASSERT_TRUE(replay.receive(*encode(gesture(cg::EventType::Gesture, 0)), "remote:A"));
  EXPECT_TRUE(replay.active("remote:A"));
  ASSERT_TRUE(replay.receive(*encode(gesture(cg::EventType::DockGesture, 4)), "remote:A"));
  EXPECT_FALSE(replay.active("remote:A"));
  platform::journal_clear();
  replay.release("remote:A");
  EXPECT_TRUE(posts().empty());
}

TEST_F(GestureReplayTest, ReleaseInTheMiddleOfAGesturePostsOneEscape) {
  GestureReplay replay;
  ASSERT_TRUE(replay.receive(*encode(gesture(cg::EventType::DockGesture, 2)), "remote:A"));
  ASSERT_TRUE(replay.receive(*encode(gesture(cg::EventType::DockGesture, 1)), "remote:B"));
  platform::journal_clear();
  replay.release("remote:A");
  auto p = posts();
  ASSERT_EQ(p.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(p[i]["tap"], "session");
    EXPECT_EQ(p[i]["type"], i == 0 ? 10 : 11);
    EXPECT_EQ(p[i]["keycode"], 53);
    EXPECT_EQ(p[i]["fields"]["42"], kOwnEventMarker);
  }
  EXPECT_TRUE(replay.active("remote:B"));
  platform::journal_clear();
  replay.release("remote:A");
  EXPECT_TRUE(posts().empty());
}

TEST_F(GestureReplayTest, RefusalsInTheirOrderPostNothing) {
  auto data_of = [](const cg::Event& e) { return base64_encode(*cg::event_create_data(e)); };
  const std::string swipe = data_of(gesture(cg::EventType::DockGesture, 1));
  cg::Event moved;
  moved.type = cg::EventType::MouseMoved;
  // A 30 whose HID type is not a dock swipe is no gesture.
  const std::string not_a_swipe = data_of(gesture(cg::EventType::DockGesture, 1, 22));
  const std::vector<std::uint8_t> too_long(kMaxGestureBytes + 1, 0);
  auto cut = *cg::event_create_data(gesture(cg::EventType::DockGesture, 1));
  cut.pop_back();
  struct Case {
    const char* what;
    json message;
    const char* error;
    const char* fail_api = nullptr;
  };
  const Case cases[] = {
      {"type 31", {{"eventType", 31}, {"data", swipe}}, "Unsupported native gesture type"},
      {"a negative type", {{"eventType", -30}, {"data", swipe}}, "Unsupported native gesture type"},
      {"the type as text", {{"eventType", "30"}, {"data", swipe}}, "Unsupported native gesture type"},
      {"the type as 30.0", {{"eventType", 30.0}, {"data", swipe}}, "Unsupported native gesture type"},
      {"no type", {{"data", swipe}}, "Unsupported native gesture type"},
      {"a type beyond 64 bits' sign", json::parse(R"({"eventType":18446744073709551646,"data":"AA=="})"),
       "Unsupported native gesture type"},
      {"no data", {{"eventType", 30}}, "Invalid native gesture size"},
      {"empty data", {{"eventType", 30}, {"data", ""}}, "Invalid native gesture size"},
      {"data as bytes", {{"eventType", 30}, {"data", json::array({1, 2})}}, "Invalid native gesture size"},
      {"21849 characters", {{"eventType", 30}, {"data", std::string(21849, 'A')}}, "Invalid native gesture size"},
      {"not base64", {{"eventType", 30}, {"data", "AB$="}}, "Invalid native gesture encoding"},
      {"base64 of a wrong length", {{"eventType", 30}, {"data", swipe.substr(1)}}, "Invalid native gesture encoding"},
      {"21848 characters of 16386 bytes", {{"eventType", 30}, {"data", std::string(21848, 'A')}},
       "Invalid native gesture size"},
      {"16385 bytes", {{"eventType", 30}, {"data", base64_encode(too_long)}}, "Invalid native gesture size"},
      {"bytes that are no event", {{"eventType", 30}, {"data", "AAECAwQFBgcICQ=="}}, "Invalid native gesture data"},
      {"a swipe cut short", {{"eventType", 30}, {"data", base64_encode(cut)}}, "Invalid native gesture data"},
      {"a swipe said to be a 29", {{"eventType", 29}, {"data", swipe}}, "Native gesture payload does not match its type"},
      {"a move said to be a 29", {{"eventType", 29}, {"data", data_of(moved)}},
       "Native gesture payload does not match its type"},
      {"a 30 that is no swipe", {{"eventType", 30}, {"data", not_a_swipe}},
       "Native gesture payload does not match its type"},
      {"the seat cannot rebuild it", {{"eventType", 30}, {"data", swipe}}, "Invalid native gesture data",
       "cg.event_create_from_data"},
      {"the pointer cannot be read", {{"eventType", 30}, {"data", swipe}}, "CoreGraphics event state unavailable",
       "cg.event_create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::journal_clear();
    platform::sim_clear_failures();
    if (c.fail_api) platform::sim_fail(c.fail_api, "refused");
    GestureReplay replay;
    json message = c.message;
    message["type"] = "computer.gesture";
    auto result = replay.receive(message, "remote:A");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(posts().empty());
    EXPECT_FALSE(replay.active("remote:A"));
  }
}

TEST_F(GestureReplayTest, EncodeRefusals) {
  cg::Event key;
  key.type = cg::EventType::KeyDown;
  EXPECT_EQ(encode(key).error(), "Unsupported native gesture");
  EXPECT_EQ(encode(gesture(cg::EventType::DockGesture, 1, 22)).error(), "Unsupported native gesture");
  platform::sim_fail("cg.event_create_data", "refused", 1);
  EXPECT_EQ(encode(gesture(cg::EventType::Gesture, 1)).error(), "Could not encode native gesture");
  EXPECT_TRUE(encode(gesture(cg::EventType::Gesture, 1)).has_value());
}

}  // namespace
}  // namespace computer_gesture
