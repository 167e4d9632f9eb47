// Media as a feature of the companion server.
#pragma once

#include <memory>

namespace server {
class Feature;  // server/feature.h
}
namespace support {
class PictureGate;  // support/picture_gate.h
}

namespace media {

// The "media.control" and "blackberry.media.get" rows, the media commands of deck actions, and
// the now-playing poller and output-volume watcher of every run. The system's covers are
// decoded through `pictures`, the program's picture gate (the composition root hands the same
// one to every feature decoding pictures from outside); without one the feature makes its own.
std::shared_ptr<server::Feature> feature(std::shared_ptr<support::PictureGate> pictures = nullptr);

}  // namespace media
