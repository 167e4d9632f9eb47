// Assets kept as files beside the model's asset map: the deck's stored button icons. The
// feature that keeps them offers this through the service registry under this type; the asset
// route asks it for an id the map lacks and keeps what it reads in the map. Without it, the
// map alone is served.
#pragma once

#include <optional>
#include <string_view>

#include "server/records.h"

namespace server {

class AssetFiles {
 public:
  virtual ~AssetFiles() = default;
  // The stored file `asset_id` names, as an asset; none when the id cannot name such a file, or
  // the file is missing, not a regular file or too large. Blocking (reads one file); never
  // called with the state lock held.
  virtual std::optional<Asset> read(std::string_view asset_id) const = 0;
};

}  // namespace server
