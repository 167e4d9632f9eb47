#include "platform/openpanel.h"

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::openpanel {

support::Result<Choice> choose_application(std::string_view prompt) {
  if (auto f = sim_failure("openpanel.choose_application")) return support::fail(*f);
  journal("openpanel.choose_application", {{"prompt", std::string(prompt)}});
  auto answer = sim_get(kStateKey);
  if (answer.is_string()) return Choice{Choice::Kind::chosen, answer.get<std::string>()};
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return Choice{Choice::Kind::failed, error->get<std::string>()};
  }
  return Choice{Choice::Kind::cancelled, {}};
}

}  // namespace platform::openpanel
