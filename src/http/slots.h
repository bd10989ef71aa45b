// Who may hold one of the server's connection slots. Every open connection holds one, from
// its admission until its thread ends; a connection is idle while it waits for the first
// byte of its next request head (fresh and kept-alive connections alike), busy otherwise
// (reading a head or body, in its handler, writing the answer).
//
// - One address other than loopback holds at most `perPeer` connections at once; a
//   further one is refused.
// - Peers on this computer (loopback) are exempt from that cap, and the last
//   `loopbackReserve` of the `total` slots are theirs alone: other peers together hold
//   at most total - loopbackReserve.
// - When a newcomer finds no slot it may take, the connection idle the longest whose
//   slot it may take is closed for it; with none idle the newcomer is refused.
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
    noSlot,       // every slot it may take is busy
  };
  struct Admission {
    Outcome outcome = Outcome::noSlot;
    Id id = 0;                    // when admitted
    std::optional<Id> displaced;  // an idle connection that gave up its slot: close it
  };

  explicit ConnectionSlots(Limits limits);

  // A new connection from `peer`; `loopback` when that is a loopback address. An admitted
  // connection starts idle (the youngest idle one).
  Admission admit(const std::string& peer, bool loopback);
  // The connection now waits for its next request head (one idle already keeps its
  // place). False when it no longer holds a slot (it was displaced): end it.
  bool idle(Id id);
  // The connection received the first bytes of a request head. False when it no longer
  // holds a slot (it was displaced): end it.
  bool busy(Id id);
  // The connection ended; its slot is free. Nothing happens for one already displaced.
  void release(Id id);

  size_t held() const { return entries_.size(); }
  size_t heldBy(const std::string& peer) const;
  size_t idleCount() const { return idleOrder_.size(); }

 private:
  struct Entry {
    std::string peer;
    bool loopback = false;
    std::optional<std::uint64_t> idleSince;  // order of becoming idle; empty while busy
  };
  void drop(std::map<Id, Entry>::iterator it);
  std::optional<Id> oldestIdle(bool nonLoopbackOnly) const;

  Limits limits_;
  Id nextId_ = 1;
  std::uint64_t nextIdleMark_ = 1;
  size_t nonLoopback_ = 0;
  std::map<Id, Entry> entries_;
  std::map<std::uint64_t, Id> idleOrder_;  // oldest first
  std::unordered_map<std::string, size_t> perPeer_;
};

}  // namespace quelta::http
