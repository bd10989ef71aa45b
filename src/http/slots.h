// Who may hold one of the server's connection slots. Every open connection holds one, from
// its admission until its thread ends. A connection is idle while it waits for the first
// byte of its next request (fresh and kept-alive connections alike), reading while a
// request head or body is arriving, and serving from the moment its request is whole until
// the answer is written.
//
// - One address other than loopback holds at most `perPeer` connections at once; a
//   further one is refused.
// - Peers on this computer (loopback) are exempt from that cap, and the last
//   `loopbackReserve` of the `total` slots are theirs alone: other peers together hold
//   at most total - loopbackReserve.
// - When a newcomer finds no slot it may take, a connection that has sent the least of a
//   request gives way to it: the computer holding the most connections gives way first,
//   an idle connection before one still reading, the longest waiting of those first.
//   What may give way:
//   - an idle connection of the newcomer's own computer, or of a computer holding more
//     connections than the newcomer's;
//   - a connection of another computer still reading its request, when that computer
//     holds at least two more than the newcomer's (so computers flooding with unfinished
//     requests cannot take each other's slots in turn, and one till that sends whole
//     requests always finds a slot among them). Connections on this computer still
//     reading theirs never give way.
//   A connection serving a request never gives way; with nothing that may, the newcomer
//   is refused. A newcomer on this computer counts as holding none of another's.
//
// Plain accounting, no locking: the server keeps it under a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quelta::http {

class ConnectionSlots {
 public:
  struct Limits {
    size_t total = 256;
    size_t loopbackReserve = 32;
    size_t perPeer = 16;
  };
  using Id = std::uint64_t;

  enum class Outcome {
    admitted,
    overPeerCap,  // the peer already holds its share
    noSlot,       // no slot it may take is free, and nothing gave way
  };
  struct Admission {
    Outcome outcome = Outcome::noSlot;
    Id id = 0;                    // when admitted
    std::optional<Id> displaced;  // a connection that gave up its slot: close it
  };

  explicit ConnectionSlots(Limits limits);

  // A new connection from `peer`; `loopback` when that is a loopback address. An admitted
  // connection starts idle (the one idle the shortest).
  Admission admit(const std::string& peer, bool loopback);
  // The connection now waits for its next request (one idle already keeps its place).
  // False when it no longer holds a slot (it gave way): end it.
  bool idle(Id id);
  // The connection received the first bytes of a request. False when it no longer holds
  // a slot (it gave way): end it.
  bool busy(Id id);
  // The connection's request is whole and is being served. False when it no longer holds
  // a slot (it gave way): end it unanswered.
  bool serving(Id id);
  // The connection ended; its slot is free. Nothing happens for one that gave way.
  void release(Id id);

  size_t held() const { return entries_.size(); }
  size_t heldBy(const std::string& peer) const;  // by an address other than loopback
  size_t idleCount() const { return idle_; }

 private:
  enum class State { idle, reading, serving };
  struct Entry {
    std::string peer;
    bool loopback = false;
    State state = State::idle;
    std::uint64_t since = 0;  // order of entering its state
  };
  // Whose count a connection is in: every loopback address counts as one computer (a
  // name no address is written as).
  static std::string groupOf(const std::string& peer, bool loopback) { return loopback ? "loopback" : peer; }
  size_t heldByGroup(const std::string& group) const;
  std::optional<Id> givesWay(const std::string& peer, bool loopback, bool nonLoopbackOnly) const;
  void enter(Entry& e, State state);
  void drop(std::map<Id, Entry>::iterator it);

  Limits limits_;
  Id nextId_ = 1;
  std::uint64_t nextMark_ = 1;
  size_t nonLoopback_ = 0;
  size_t idle_ = 0;
  std::map<Id, Entry> entries_;
  std::unordered_map<std::string, size_t> perGroup_;
};

}  // namespace quelta::http
