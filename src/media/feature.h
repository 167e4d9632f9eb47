// Media as a feature of the companion server.
#pragma once

#include <memory>

namespace server {
class Feature;  // server/feature.h
}

namespace media {

// The "media.control" and "blackberry.media.get" rows, the media commands of deck actions, and
// the now-playing poller and output-volume watcher of every run.
std::shared_ptr<server::Feature> feature();

}  // namespace media
