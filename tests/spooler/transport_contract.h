// What every way of reaching a printer promises, whatever carries the job: a whole job
// reaches its printer once and unchanged, and a job refused before anything was sent
// says that nothing prints. Each transport's tests instantiate these cases with a rig of
// their own (the spooler's fake, a network printer on loopback, CUPS, the Windows spooler
// under Wine):
//
//   struct Rig {
//     const char* scheme;   // the transport table's scheme for the rig's printer names
//     const char* via;      // the transport a sent job reports
//     bool confirms;        // whether the printer's taking a job is followed (printed) or
//                           // not (may_print)
//     std::string ready();                    // a printer that takes jobs
//     std::optional<std::string> refusing();  // one that says it takes none now; none
//                                             // where the transport cannot tell
//     std::string absent();                   // a name no printer answers to
//     SendOptions options();
//     // The jobs that reached the named printer, once at least `count` have.
//     std::vector<std::vector<std::uint8_t>> delivered(const std::string& name, size_t count);
//   };
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "spooler/spooler.h"
#include "spooler/transport.h"

namespace quelta::spooler::contract {

using Bytes = std::vector<std::uint8_t>;

// A job in three buffers holding every byte value, ESC/POS framing included, one larger
// than a transfer buffer: nothing may be filtered, split or joined.
inline std::vector<Bytes> contractJob() {
  Bytes head{0x1B, 0x40};
  for (int i = 0; i < 256; ++i) head.push_back(static_cast<std::uint8_t>(i));
  Bytes body(70000, 0xAA);
  Bytes tail{0x1D, 0x56, 0x00};
  return {head, body, tail};
}

inline Bytes joined(const std::vector<Bytes>& buffers) {
  Bytes all;
  for (const auto& b : buffers) all.insert(all.end(), b.begin(), b.end());
  return all;
}

template <class Rig>
class TransportContract : public ::testing::Test {
 protected:
  Rig rig_;
};

TYPED_TEST_SUITE_P(TransportContract);

TYPED_TEST_P(TransportContract, AWholeJobReachesThePrinterOnceUnchanged) {
  auto& rig = this->rig_;
  const std::string name = rig.ready();
  EXPECT_EQ(schemeOf(name).name, rig.scheme);
  const auto job = contractJob();
  auto sent = sendRaw(name, job, rig.options());
  ASSERT_TRUE(sent) << stageName(sent.error().stage) << ": " << sent.error().error.text();
  EXPECT_EQ(sent->via, rig.via);
  EXPECT_EQ(sent->outcome, rig.confirms ? Outcome::printed : Outcome::mayPrint);
  EXPECT_EQ(rig.delivered(name, 1), std::vector<Bytes>{joined(job)});
}

TYPED_TEST_P(TransportContract, APrinterThatTakesNoJobsGetsNothingAndSaysSo) {
  auto& rig = this->rig_;
  const std::optional<std::string> name = rig.refusing();
  if (!name) GTEST_SKIP() << "this spooler does not tell a printer that takes no jobs";
  auto sent = sendRaw(*name, contractJob(), rig.options());
  ASSERT_FALSE(sent) << "a printer that takes no jobs was sent one";
  EXPECT_EQ(sent.error().stage, SendStage::printer);
  EXPECT_EQ(sent.error().outcome, Outcome::notPrinted);
  EXPECT_TRUE(sent.error().error.text().starts_with("Printer " + *name + " is ")) << sent.error().error.text();
  EXPECT_TRUE(rig.delivered(*name, 0).empty());

  auto st = schemeOf(*name).transport.status(*name, DeviceLanguage::escpos);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(refusesJobs(st->state)) << stateName(st->state);
}

TYPED_TEST_P(TransportContract, ANameNoPrinterAnswersToPrintsNothing) {
  auto& rig = this->rig_;
  const std::string name = rig.absent();
  auto sent = sendRaw(name, contractJob(), rig.options());
  ASSERT_FALSE(sent) << "a job to no printer succeeded";
  EXPECT_TRUE(sent.error().stage == SendStage::printer || sent.error().stage == SendStage::open)
      << stageName(sent.error().stage) << ": " << sent.error().error.text();
  EXPECT_EQ(sent.error().outcome, Outcome::notPrinted) << sent.error().error.text();
  EXPECT_FALSE(sent.error().withdrawn);

  auto st = schemeOf(name).transport.status(name, DeviceLanguage::escpos);
  if (st) {
    EXPECT_TRUE(st->state == PrinterState::missing || st->state == PrinterState::offline) << stateName(st->state);
  }
}

TYPED_TEST_P(TransportContract, AReadyPrinterSaysItIsReady) {
  auto& rig = this->rig_;
  const std::string name = rig.ready();
  auto st = schemeOf(name).transport.status(name, DeviceLanguage::escpos);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->state, PrinterState::ready) << stateName(st->state);
}

REGISTER_TYPED_TEST_SUITE_P(TransportContract, AWholeJobReachesThePrinterOnceUnchanged,
                            APrinterThatTakesNoJobsGetsNothingAndSaysSo, ANameNoPrinterAnswersToPrintsNothing,
                            AReadyPrinterSaysItIsReady);

}  // namespace quelta::spooler::contract
