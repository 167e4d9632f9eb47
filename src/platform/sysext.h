// System extension requests (activation and properties), as the simulated Mac answers them.
//
// Each request is journaled ({"api":"sysext.activate"|"sysext.properties","identifier"}) and
// answered later on the main queue (platform/main_queue.h) from the state key
// "systemExtension":
//   {"activation": "needsApproval" | "finished" | "finishedNeedsReboot" | {"failed": text},
//    "properties": [{"bundleId", "enabled", "awaitingApproval", "uninstalling",
//                    "bundleVersion", "shortVersion"}, ...]}
// A missing member means the system never answers that request (the default). A failure
// injected for "sysext.activate" or "sysext.properties" answers the request as failed with
// that sentence.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform::sysext {

struct ExtensionProperties {
  std::string bundle_id;
  bool enabled = false;
  bool awaiting_approval = false;
  bool uninstalling = false;
  std::string bundle_version;
  std::string short_version;
};

// The request delegate; its answers arrive on the main queue.
class Delegate {
 public:
  virtual ~Delegate() = default;
  virtual void needs_user_approval() = 0;
  virtual void finished(bool needs_reboot) = 0;
  virtual void failed(std::string description) = 0;
  virtual void found_properties(std::vector<ExtensionProperties> properties) = 0;
};

// Submit requests for `identifier`; the delegate is kept until the answer has been given.
void submit_activation(const std::string& identifier, std::shared_ptr<Delegate> delegate);
void submit_properties(const std::string& identifier, std::shared_ptr<Delegate> delegate);

}  // namespace platform::sysext
