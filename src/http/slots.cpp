#include "http/slots.h"

#include <algorithm>
#include <tuple>

namespace quelta::http {

ConnectionSlots::ConnectionSlots(Limits limits) : limits_(limits) {
  limits_.loopbackReserve = std::min(limits_.loopbackReserve, limits_.total);
}

size_t ConnectionSlots::heldByGroup(const std::string& group) const {
  auto it = perGroup_.find(group);
  return it == perGroup_.end() ? 0 : it->second;
}

size_t ConnectionSlots::heldBy(const std::string& peer) const { return heldByGroup(peer); }

std::optional<ConnectionSlots::Id> ConnectionSlots::givesWay(const std::string& peer, bool loopback,
                                                             bool nonLoopbackOnly) const {
  const std::string mine = groupOf(peer, loopback);
  const size_t minePeer = heldByGroup(mine);
  std::optional<Id> best;
  // Rank of the best so far: more held by its computer, idle before reading, longest waiting.
  std::tuple<size_t, bool, std::uint64_t> bestRank{};
  for (const auto& [id, e] : entries_) {
    if (e.state == State::serving) continue;
    if (nonLoopbackOnly && e.loopback) continue;
    const std::string theirs = groupOf(e.peer, e.loopback);
    const size_t theirsHeld = heldByGroup(theirs);
    const bool same = theirs == mine;
    // A newcomer on this computer holds none of another computer's share.
    const size_t held = loopback && !e.loopback ? 0 : minePeer;
    if (e.state == State::idle) {
      if (!same && theirsHeld <= held) continue;
    } else if (e.loopback || same || theirsHeld <= held + 1) {
      continue;
    }
    // Larger is better: more held, idle, older (a smaller mark).
    std::tuple<size_t, bool, std::uint64_t> rank{theirsHeld, e.state == State::idle, ~e.since};
    if (!best || rank > bestRank) {
      best = id;
      bestRank = rank;
    }
  }
  return best;
}

void ConnectionSlots::enter(Entry& e, State state) {
  if (e.state == State::idle) --idle_;
  if (state == State::idle) ++idle_;
  e.state = state;
  e.since = nextMark_++;
}

void ConnectionSlots::drop(std::map<Id, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.state == State::idle) --idle_;
  if (!e.loopback) --nonLoopback_;
  auto group = perGroup_.find(groupOf(e.peer, e.loopback));
  if (--group->second == 0) perGroup_.erase(group);
  entries_.erase(it);
}

ConnectionSlots::Admission ConnectionSlots::admit(const std::string& peer, bool loopback) {
  Admission a;
  if (!loopback && heldBy(peer) >= limits_.perPeer) {
    a.outcome = Outcome::overPeerCap;
    return a;
  }
  // Room for the newcomer: a free slot of those it may take, else one that gives way.
  // Only a connection from another computer frees a slot of the shared part once that
  // part is full; any connection that may give way frees one when all slots are held.
  const bool sharedFull = !loopback && nonLoopback_ >= limits_.total - limits_.loopbackReserve;
  const bool allFull = entries_.size() >= limits_.total;
  if (sharedFull || allFull) {
    auto victim = givesWay(peer, loopback, sharedFull);
    if (!victim) {
      a.outcome = Outcome::noSlot;
      return a;
    }
    drop(entries_.find(*victim));
    a.displaced = victim;
  }
  a.outcome = Outcome::admitted;
  a.id = nextId_++;
  Entry e{peer, loopback, State::idle, nextMark_++};
  ++idle_;
  entries_.emplace(a.id, std::move(e));
  if (!loopback) ++nonLoopback_;
  ++perGroup_[groupOf(peer, loopback)];
  return a;
}

bool ConnectionSlots::idle(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.state != State::idle) enter(it->second, State::idle);  // idle already: keeps its place
  return true;
}

bool ConnectionSlots::busy(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  enter(it->second, State::reading);
  return true;
}

bool ConnectionSlots::serving(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.state != State::serving) enter(it->second, State::serving);
  return true;
}

void ConnectionSlots::release(Id id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) drop(it);
}

}  // namespace quelta::http
