// Records the events given to a capture hook while an EventRecorder lives.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/seams.h"
#include "base/json.h"

namespace quelta::testing {

struct Event {
  std::string name;
  Json properties;
};

class EventRecorder {
 public:
  using Hook = std::function<void(const std::string&, Json)>;
  // `hook` is a capture seam: seams::printCapture or seams::drawerCapture.
  explicit EventRecorder(Hook& hook)
      : override_(hook, [this](const std::string& name, Json props) {
          std::lock_guard lock(mu_);
          events_.push_back({name, std::move(props)});
        }) {}
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  seams::Override<Hook> override_;
};

}  // namespace quelta::testing
