// Records the events given to a capture hook while an EventRecorder lives.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace quelta::testing {

struct Event {
  std::string name;
  Json properties;
};

class EventRecorder {
 public:
  using Hook = std::function<void(const std::string&, Json)>;
  explicit EventRecorder(Hook& hook) : hook_(hook), saved_(hook) {
    hook_ = [this](const std::string& name, Json props) {
      std::lock_guard lock(mu_);
      events_.push_back({name, std::move(props)});
    };
  }
  ~EventRecorder() { hook_ = saved_; }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  Hook& hook_;
  Hook saved_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace quelta::testing
