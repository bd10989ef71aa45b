#include "http/slots.h"

#include <algorithm>

namespace quelta::http {

ConnectionSlots::ConnectionSlots(Limits limits) : limits_(limits) {
  limits_.loopbackReserve = std::min(limits_.loopbackReserve, limits_.total);
}

size_t ConnectionSlots::heldBy(const std::string& peer) const {
  auto it = perPeer_.find(peer);
  return it == perPeer_.end() ? 0 : it->second;
}

std::optional<ConnectionSlots::Id> ConnectionSlots::oldestIdle(bool nonLoopbackOnly) const {
  for (const auto& [mark, id] : idleOrder_) {
    if (!nonLoopbackOnly || !entries_.at(id).loopback) return id;
  }
  return std::nullopt;
}

void ConnectionSlots::drop(std::map<Id, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.idleSince) idleOrder_.erase(*e.idleSince);
  if (!e.loopback) {
    --nonLoopback_;
    auto peer = perPeer_.find(e.peer);
    if (--peer->second == 0) perPeer_.erase(peer);
  }
  entries_.erase(it);
}

ConnectionSlots::Admission ConnectionSlots::admit(const std::string& peer, bool loopback) {
  Admission a;
  if (!loopback && heldBy(peer) >= limits_.perPeer) {
    a.outcome = Outcome::overPeerCap;
    return a;
  }
  // Room for the newcomer: a free slot of those it may take, else an idle connection's.
  // Only a connection from another computer frees a slot of the shared part once that
  // part is full; any idle connection frees one when all slots are held.
  const bool sharedFull = !loopback && nonLoopback_ >= limits_.total - limits_.loopbackReserve;
  const bool allFull = entries_.size() >= limits_.total;
  if (sharedFull || allFull) {
    auto victim = oldestIdle(sharedFull);
    if (!victim) {
      a.outcome = Outcome::noSlot;
      return a;
    }
    drop(entries_.find(*victim));
    a.displaced = victim;
  }
  a.outcome = Outcome::admitted;
  a.id = nextId_++;
  Entry e{peer, loopback, nextIdleMark_++};
  idleOrder_.emplace(*e.idleSince, a.id);
  entries_.emplace(a.id, std::move(e));
  if (!loopback) {
    ++nonLoopback_;
    ++perPeer_[peer];
  }
  return a;
}

bool ConnectionSlots::idle(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (e.idleSince) return true;  // idle already: it keeps its place
  e.idleSince = nextIdleMark_++;
  idleOrder_.emplace(*e.idleSince, id);
  return true;
}

bool ConnectionSlots::busy(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (e.idleSince) idleOrder_.erase(*e.idleSince);
  e.idleSince.reset();
  return true;
}

void ConnectionSlots::release(Id id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) drop(it);
}

}  // namespace quelta::http
