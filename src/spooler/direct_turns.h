// Whose turn it is on the network printers: the jobs of the agent to one printer, one
// after another in arrival order. A printer is known by its addresses (the ones its name
// resolved to, with the port): a ticket joins the line of each of them at once and holds
// the printer once it is first in all of them, so a printer reached by two names (its
// address and a host name) has one line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelta::spooler {

class PrinterTurns {
 public:
  using Ticket = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  // Joins the lines of the keys and waits until every earlier ticket of them is gone:
  // the ticket, or nothing (and no place in any line) when the deadline passes first.
  std::optional<Ticket> take(const std::vector<std::string>& keys, Clock::time_point deadline);
  // A ticket only when nobody holds or waits for any of the keys.
  std::optional<Ticket> takeIfFree(const std::vector<std::string>& keys);
  // Gives the ticket's place up (a ticket released twice is left alone the second time).
  void release(Ticket ticket);
  // The tickets in the lines of the keys: the one holding the printer and those waiting,
  // each once.
  std::size_t count(const std::vector<std::string>& keys);

 private:
  bool first(Ticket ticket) const;
  void leave(Ticket ticket);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<Ticket>> lines_;
  std::map<Ticket, std::vector<std::string>> keysOf_;
  Ticket last_ = 0;
};

// A ticket held until release() or the end of the scope.
class HeldTurn {
 public:
  HeldTurn(PrinterTurns& turns, PrinterTurns::Ticket ticket) : turns_(&turns), ticket_(ticket) {}
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;
  ~HeldTurn() { release(); }
  void release() {
    if (turns_) turns_->release(ticket_);
    turns_ = nullptr;
  }

 private:
  PrinterTurns* turns_;
  PrinterTurns::Ticket ticket_;
};

}  // namespace quelta::spooler
