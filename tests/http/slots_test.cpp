/*
 * Replays scripted connection histories against ConnectionSlots, with no sockets or threads, and
 * checks who is admitted, who is refused and who gives way. Small helpers build steps, busyFrom,
 * servedFrom and concat join them into longer scripts, and the Table test runs each script in
 * order on a fresh ConnectionSlots. Scripts speak of connections by name, so the test keeps maps
 * between names and the ids that admit hands out. A second test follows the counters from
 * admission to release.
 */
#include "http/slots.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quelta::http {
namespace {

using Outcome = ConnectionSlots::Outcome;

// One step of a table: a connection named `name` arrives from `peer`, goes idle, begins
// reading a request (busy), has it whole (serve), or ends; arrivals state their outcome
// and the connection (by name) that gave way to them.
struct Step {
  enum Kind { arrive, idle, busy, serve, end } kind;
  std::string name;
  std::string peer = "";
  // Compared on arrive steps only, as is displaces; there an empty displaces means that nobody may
  // lose a slot.
  Outcome outcome = Outcome::admitted;
  std::string displaces = "";
  // Compared for serve steps too; false is expected once the connection has been displaced by a
  // newcomer.
  bool stillHeld = true;  // for idle and busy: what the call answers
};

// The helpers share their names with the enumerators, so the kind has to be written Step::arrive
// here.
Step arrive(std::string name, std::string peer, Outcome outcome = Outcome::admitted, std::string displaces = "") {
  return {Step::arrive, std::move(name), std::move(peer), outcome, std::move(displaces)};
}
Step idle(std::string name, bool held = true) { return {Step::idle, std::move(name), "", {}, "", held}; }
Step busy(std::string name, bool held = true) { return {Step::busy, std::move(name), "", {}, "", held}; }
Step serve(std::string name, bool held = true) { return {Step::serve, std::move(name), "", {}, "", held}; }
Step end(std::string name) { return {Step::end, std::move(name)}; }

// The slots take this answer as an argument of admit, so the test has to classify each peer
// itself.
bool isLoopback(const std::string& peer) { return peer.starts_with("127.") || peer == "::1"; }

struct Case {
  const char* what;
  // In order: all slots, the part reserved for loopback, and the share of one peer. With {6, 2, 4}
  // four connections from other computers fit, a fifth gets noSlot, two from loopback still fit,
  // and a third is refused.
  ConnectionSlots::Limits limits;
  std::vector<Step> steps;
};

// Busy arrivals: connections admitted and at once reading a request.
std::vector<Step> busyFrom(const std::string& prefix, const std::string& peer, int count) {
  // For prefix "a" and count 2 this gives arrive a0, busy a0, arrive a1, busy a1. Each arrival
  // expects to be admitted without displacing anyone, so count must fit the limits of the case.
  std::vector<Step> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(arrive(prefix + std::to_string(i), peer));
    out.push_back(busy(prefix + std::to_string(i)));
  }
  return out;
}

// Arrivals whose requests are whole and being served.
std::vector<Step> servedFrom(const std::string& prefix, const std::string& peer, int count) {
  std::vector<Step> out = busyFrom(prefix, peer, count);
  // Serving starts only after the last arrival, so all of them are held together while still being
  // read.
  for (int i = 0; i < count; ++i) out.push_back(serve(prefix + std::to_string(i)));
  return out;
}

// Nested lists let a case mix the helpers' vectors with braced single steps; the order of the
// parts is the order of events.
std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ConnectionSlots, Table) {
  const std::string lan = "198.18.0.2", other = "198.18.0.3", local = "127.0.0.1";
  // Who gives way depends on order and on counts. In the {3, 0, 3} case y goes idle, then x, then
  // y again: n still displaces y, so a repeated idle call does not renew its age. In the first {4,
  // 0, 4} case m gets in while its peer holds one slot and the flooding peer three, but k is
  // refused once both hold two.
  const Case cases[] = {
      {"a peer holds at most its share; others and loopback still get in",
       {10, 2, 3},
       concat({busyFrom("a", lan, 3),
               {arrive("a3", lan, Outcome::overPeerCap), arrive("b0", other), arrive("l0", local)}})},
      {"loopback is exempt from the per-peer cap",
       {10, 2, 3},
       busyFrom("l", local, 10)},
      {"the reserve is loopback's alone: others together stop short of it",
       {6, 2, 4},
       concat({servedFrom("a", lan, 2), servedFrom("b", other, 2),
               {arrive("c0", "198.18.0.4", Outcome::noSlot)}, servedFrom("l", local, 2),
               {arrive("l2", local, Outcome::noSlot)}})},
      {"an ended connection frees its slot and its peer's share",
       {4, 1, 2},
       concat({busyFrom("a", lan, 2),
               {arrive("a2", lan, Outcome::overPeerCap), end("a0"), arrive("a2", lan)}})},
      {"when slots run short the connection idle the longest gives up its slot",
       {3, 0, 3},
       {arrive("x", lan), arrive("y", lan), arrive("z", lan), busy("x"), busy("y"), busy("z"), idle("y"),
        idle("x"), idle("y"), arrive("n", other, Outcome::admitted, "y"), idle("n", true), idle("y", false),
        busy("y", false), end("y"), arrive("m", other, Outcome::admitted, "x"), busy("x", false)}},
      {"a fresh connection is idle from its admission on",
       {2, 0, 4},
       {arrive("x", lan), arrive("y", lan), idle("y"), idle("x"), arrive("z", lan, Outcome::admitted, "x"),
        busy("y"), arrive("w", lan, Outcome::admitted, "z")}},
      {"with every slot serving a request the newcomer is refused, loopback too",
       {3, 1, 4},
       concat({servedFrom("a", lan, 2), servedFrom("l", local, 1),
               {arrive("b", other, Outcome::noSlot), arrive("l1", local, Outcome::noSlot)}})},
      {"loopback may take an idle slot of another peer",
       {3, 1, 4},
       {arrive("a0", lan), arrive("a1", lan), busy("a1"), arrive("l0", local), busy("l0"),
        arrive("l1", local, Outcome::admitted, "a0")}},
      {"past the shared part another peer may only displace a non-loopback idle connection",
       {4, 2, 4},
       {arrive("l0", local), arrive("a0", lan), arrive("a1", lan), busy("a1"),
        arrive("b0", other, Outcome::admitted, "a0"), busy("b0"), arrive("b1", other, Outcome::noSlot),
        arrive("l1", local), arrive("l2", local, Outcome::admitted, "l0")}},
      {"a displaced connection's end frees nothing more",
       {2, 0, 4},
       {arrive("x", lan), arrive("y", lan), busy("y"), arrive("z", lan, Outcome::admitted, "x"), busy("z"),
        end("x"), arrive("w", lan, Outcome::noSlot)}},
      {"a computer flooding with unfinished requests gives way to one that sends whole requests",
       {4, 0, 4},
       concat({busyFrom("a", lan, 4),
               {arrive("n", other, Outcome::admitted, "a0"), busy("n"), serve("n"), busy("a0", false),
                arrive("m", other, Outcome::admitted, "a1"), busy("m"), serve("m"), serve("a1", false),
                arrive("k", other, Outcome::noSlot)}})},
      {"flooding computers do not take each other's slots in turn; a third computer gets one",
       {4, 0, 4},
       concat({busyFrom("a", lan, 2), busyFrom("b", other, 2),
               {arrive("a2", lan, Outcome::noSlot), arrive("b2", other, Outcome::noSlot),
                arrive("c0", "198.18.0.4", Outcome::admitted, "a0"), busy("c0"), serve("c0"),
                arrive("a3", lan, Outcome::noSlot),
                arrive("c1", "198.18.0.4", Outcome::noSlot)}})},
      {"a request being served never gives way, nor one being read on this computer",
       {3, 0, 4},
       concat({servedFrom("a", lan, 2), busyFrom("l", local, 1),
               {arrive("b", other, Outcome::noSlot), arrive("l1", local, Outcome::noSlot)}})},
      {"the flood's newcomer cannot take the till's fresh connection; the computer holding most gives way first",
       {3, 0, 4},
       concat({busyFrom("a", lan, 2),
               {arrive("t0", other), arrive("a2", lan, Outcome::noSlot),
                arrive("l0", local, Outcome::admitted, "a0"), idle("t0"), busy("t0")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, so no slots, ages or peer counts carry over from the one before.
    ConnectionSlots slots(c.limits);
    std::map<std::string, ConnectionSlots::Id> ids;
    // The way back from id to name, needed because admit reports the displaced connection by id.
    std::map<ConnectionSlots::Id, std::string> names;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " (" + s.name + ")");
      switch (s.kind) {
        case Step::arrive: {
          auto a = slots.admit(s.peer, isLoopback(s.peer));
          EXPECT_EQ(a.outcome, s.outcome);
          EXPECT_EQ(a.displaced ? names[*a.displaced] : "", s.displaces);
          // A refused arrival leaves no id, so its name can arrive again later, as a2 does after
          // a0 ends. Displaced connections keep their entry, which lets later steps call with the
          // old id and expect false.
          if (a.outcome == Outcome::admitted) {
            ids[s.name] = a.id;
            names[a.id] = s.name;
          }
          break;
        }
        case Step::idle: EXPECT_EQ(slots.idle(ids.at(s.name)), s.stillHeld); break;
        case Step::busy: EXPECT_EQ(slots.busy(ids.at(s.name)), s.stillHeld); break;
        case Step::serve: EXPECT_EQ(slots.serving(ids.at(s.name)), s.stillHeld); break;
        // Also run for connections already displaced, whose slot has passed on: in the {2, 0, 4}
        // case ending x, displaced by z, must not make room for w.
        case Step::end: slots.release(ids.at(s.name)); break;
      }
    }
  }
}

TEST(ConnectionSlots, CountsReturnToZero) {
  // Six slots are open to everyone and two are kept for loopback, so the five arrivals below fit,
  // with two from one peer under its share of three.
  ConnectionSlots slots({8, 2, 3});
  std::vector<ConnectionSlots::Id> held;
  for (const char* peer : {"198.18.0.2", "198.18.0.2", "127.0.0.1", "::1", "198.18.0.3"}) {
    // The views make == compare characters; on the bare const char* it would compare pointers.
    auto a = slots.admit(peer, std::string_view(peer).starts_with("127.") || std::string_view(peer) == "::1");
    ASSERT_EQ(a.outcome, Outcome::admitted);
    held.push_back(a.id);
  }
  EXPECT_EQ(slots.held(), 5u);
  EXPECT_EQ(slots.heldBy("198.18.0.2"), 2u);
  // No idle call was made: a connection counts as idle from its admission.
  EXPECT_EQ(slots.idleCount(), 5u);
  ASSERT_TRUE(slots.busy(held[0]));
  EXPECT_EQ(slots.idleCount(), 4u);
  // The first is released while busy and the others while idle, so both states have to leave the
  // counters at zero.
  for (auto id : held) slots.release(id);
  EXPECT_EQ(slots.held(), 0u);
  EXPECT_EQ(slots.heldBy("198.18.0.2"), 0u);
  EXPECT_EQ(slots.idleCount(), 0u);
}

}  // namespace
}  // namespace quelta::http
