#include "server_dispatch/services.h"

#include <atomic>

namespace server {
namespace {

std::atomic<std::shared_ptr<const DispatchServices>>& table() {
  static std::atomic<std::shared_ptr<const DispatchServices>> t{std::make_shared<const DispatchServices>()};
  return t;
}

}  // namespace

void install_dispatch_services(DispatchServices services) {
  table().store(std::make_shared<const DispatchServices>(std::move(services)));
}

std::shared_ptr<const DispatchServices> dispatch_services() { return table().load(); }

}  // namespace server
