// The lines of the network printers' turns.
#include "spooler/direct_turns.h"

#include <algorithm>
#include <set>

namespace quelta::spooler {

std::optional<PrinterTurns::Ticket> PrinterTurns::take(const std::vector<std::string>& keys,
                                                       Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const Ticket ticket = ++last_;
  // Every line is in ticket order, so the oldest ticket is first in each of its lines:
  // joining several lines at once cannot leave two tickets waiting for each other.
  for (const auto& key : keys) lines_[key].push_back(ticket);
  keysOf_[ticket] = keys;
  if (!changed_.wait_until(lock, deadline, [&] { return first(ticket); })) {
    leave(ticket);
    return std::nullopt;
  }
  return ticket;
}

std::optional<PrinterTurns::Ticket> PrinterTurns::takeIfFree(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys)
    if (lines_.contains(key)) return std::nullopt;
  const Ticket ticket = ++last_;
  for (const auto& key : keys) lines_[key].push_back(ticket);
  keysOf_[ticket] = keys;
  return ticket;
}

void PrinterTurns::release(Ticket ticket) {
  std::lock_guard lock(mutex_);
  leave(ticket);
}

std::size_t PrinterTurns::count(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  std::set<Ticket> tickets;
  for (const auto& key : keys)
    if (auto it = lines_.find(key); it != lines_.end()) tickets.insert(it->second.begin(), it->second.end());
  return tickets.size();
}

bool PrinterTurns::first(Ticket ticket) const {
  const auto& keys = keysOf_.at(ticket);
  return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return lines_.at(k).front() == ticket; });
}

void PrinterTurns::leave(Ticket ticket) {
  auto held = keysOf_.find(ticket);
  if (held == keysOf_.end()) return;
  for (const auto& key : held->second) {
    auto it = lines_.find(key);
    if (it == lines_.end()) continue;
    auto& line = it->second;
    line.erase(std::remove(line.begin(), line.end(), ticket), line.end());
    if (line.empty()) lines_.erase(it);
  }
  keysOf_.erase(held);
  changed_.notify_all();
}

}  // namespace quelta::spooler
