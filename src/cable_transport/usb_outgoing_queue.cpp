#include "cable_transport/usb_outgoing_queue.h"

#include <algorithm>
#include <utility>

#include "media_transport/media_transport.h"

namespace cable_transport {

namespace {

namespace mt = media_transport;

enum class Class { Other, ScreenKeyframe, ScreenDelta, CursorImage, CursorPosition };

Class classify(const Payload& p) {
  if (p.size() < mt::kHeaderSize || !std::equal(mt::kMagic.begin(), mt::kMagic.end(), p.begin())) return Class::Other;
  const std::uint8_t kind = p[4];
  const std::uint8_t sub_kind = p[5];
  const auto flags = static_cast<std::uint16_t>((p[6] << 8) | p[7]);
  if (kind == mt::kKindScreenVideo) {
    if (sub_kind == mt::kSubKindScreenKeyframe || (flags & mt::kFlagKeyframe) != 0) return Class::ScreenKeyframe;
    return Class::ScreenDelta;
  }
  if (kind == mt::kKindCursor && sub_kind == mt::kSubKindCursorImage) return Class::CursorImage;
  if (kind == mt::kKindCursor && sub_kind == mt::kSubKindCursorPosition) return Class::CursorPosition;
  return Class::Other;
}

bool is_screen_video(const Payload& p) {
  const Class c = classify(p);
  return c == Class::ScreenKeyframe || c == Class::ScreenDelta;
}

template <class Pred>
void remove_if(OutgoingQueue& queue, Pred pred) {
  queue.erase(std::remove_if(queue.begin(), queue.end(), pred), queue.end());
}

}  // namespace

void enqueue_realtime_outgoing(OutgoingQueue& queue, Payload payload) {
  switch (classify(payload)) {
    case Class::ScreenKeyframe:
      remove_if(queue, is_screen_video);
      queue.push_back(std::move(payload));
      return;
    case Class::CursorImage:
      remove_if(queue, [](const Payload& p) { return classify(p) == Class::CursorImage; });
      queue.push_front(std::move(payload));
      return;
    case Class::CursorPosition: {
      remove_if(queue, [](const Payload& p) { return classify(p) == Class::CursorPosition; });
      auto image = std::find_if(queue.begin(), queue.end(), [](const Payload& p) { return classify(p) == Class::CursorImage; });
      if (image == queue.end()) {
        queue.push_front(std::move(payload));
      } else {
        queue.insert(std::next(image), std::move(payload));
      }
      return;
    }
    case Class::ScreenDelta:
    case Class::Other:
      queue.push_back(std::move(payload));
      return;
  }
}

}  // namespace cable_transport
