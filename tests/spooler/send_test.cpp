// Sending a raw job through the replaceable spooler: every buffer written once in order,
// the job closed once, and a failure reported with its stage and the very error.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.h"
#include "spooler/spooler.h"

namespace quelta::spooler {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the scripted spooler saw, and where it fails.
struct Script {
  std::optional<Error> openError, closeError;
  std::optional<Error> writeError;
  size_t failingWrite = 0;  // the write (from 0) that fails when writeError is set
  std::vector<std::string> opened;
  std::vector<Bytes> written;
  int closes = 0;
};

class ScriptedJob final : public Job, public ViaProvider {
 public:
  explicit ScriptedJob(Script& script) : s_(script) {}
  Result<size_t> write(std::span<const std::byte> bytes) override {
    if (s_.writeError && s_.written.size() == s_.failingWrite) return fail(*s_.writeError);
    auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    s_.written.emplace_back(p, p + bytes.size());
    return bytes.size();
  }
  Status close() override {
    ++s_.closes;
    if (s_.closeError) return fail(*s_.closeError);
    return {};
  }
  std::string via() const override { return "scripted"; }

 private:
  Script& s_;
};

// Points the spooler's opener at the script while it lives.
class ScriptedSpooler {
 public:
  explicit ScriptedSpooler(Script& script)
      : override_(openSpooler, [&script](const std::string& name) -> Result<std::unique_ptr<Job>> {
          script.opened.push_back(name);
          if (script.openError) return fail(*script.openError);
          return std::make_unique<ScriptedJob>(script);
        }) {}

 private:
  seams::Override<decltype(openSpooler)> override_;
};

const std::vector<Bytes> buffers = {{0x1B, 0x40}, {0x41, 0x42, 0x43}, {0x0A}};

TEST(SendRaw, WritesEachBufferOnceAndClosesOnce) {
  Script script;
  ScriptedSpooler spooler(script);
  auto sent = sendRaw("Kitchen", buffers);
  ASSERT_TRUE(sent) << stageName(sent.error().stage) << ": " << sent.error().error.text();
  EXPECT_EQ(*sent, "scripted");
  EXPECT_EQ(script.opened, std::vector<std::string>{"Kitchen"});
  EXPECT_EQ(script.written, buffers);
  EXPECT_EQ(script.closes, 1);
}

TEST(SendRaw, FailuresCarryTheirStageAndError) {
  const Error refused("no such printer"), paper("out of paper"), gone("end page: gone");
  struct Case {
    const char* name;
    void (*arrange)(Script&, const Error&);
    const Error& error;
    SendStage stage;
    const char* stageText;
    size_t written;  // buffers that reached the job
    int closes;
  } cases[] = {
      {"open", [](Script& s, const Error& e) { s.openError = e; }, refused, SendStage::open, "open", 0, 0},
      {"first write",
       [](Script& s, const Error& e) { s.writeError = e; s.failingWrite = 0; },
       paper, SendStage::write, "write", 0, 1},
      {"last write",
       [](Script& s, const Error& e) { s.writeError = e; s.failingWrite = 2; },
       paper, SendStage::write, "write", 2, 1},
      {"close", [](Script& s, const Error& e) { s.closeError = e; }, gone, SendStage::finalize, "finalize", 3, 1},
  };
  for (const auto& c : cases) {
    Script script;
    c.arrange(script, c.error);
    ScriptedSpooler spooler(script);
    auto sent = sendRaw("Kitchen", buffers);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().stage, c.stage) << c.name;
    EXPECT_EQ(stageName(sent.error().stage), c.stageText) << c.name;
    EXPECT_TRUE(sent.error().error.sameAs(c.error)) << c.name;
    EXPECT_EQ(script.written.size(), c.written) << c.name;
    EXPECT_EQ(script.closes, c.closes) << c.name << ": closed once unless never opened";
  }
}

TEST(SendRaw, NoBuffersIsAnEmptyJob) {
  Script script;
  ScriptedSpooler spooler(script);
  auto sent = sendRaw("Kitchen", {});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(script.written.empty());
  EXPECT_EQ(script.closes, 1);
}

}  // namespace
}  // namespace quelta::spooler
