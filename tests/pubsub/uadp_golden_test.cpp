// Exact bytes of UADP network and dataset messages for a table of writer-group and
// dataset-writer settings (data/uadp_messages.txt), each message read back through
// the subscriber side with every field value compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "os/mx_os_control.h"
#include "table.h"
#include "uadp_test_support.h"
#include "tests/support/result_print.h"

namespace {

using namespace uadptest;

// Empty pieces are dropped, so repeated separators count as one: "a  b" gives {a, b}.
std::vector<std::string> Words(const std::string& text, char sep = ' ') {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string w;
  while (std::getline(ss, w, sep))
    if (!w.empty()) out.push_back(w);
  return out;
}

// A word without '=' maps to an empty value, and a later duplicate key overwrites an earlier one:
// "wg=5 nm=3" gives wg to 5 and nm to 3.
std::map<std::string, std::string> Settings(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& w : Words(text)) {
    const size_t eq = w.find('=');
    out[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
  }
  return out;
}

// Base 0 lets the table write 0x3f for 63. A missing key yields fallback.
uint32_t Num(const std::map<std::string, std::string>& s, const char* key, uint32_t fallback = 0) {
  auto it = s.find(key);
  return it == s.end() ? fallback : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 0));
}

class UadpGolden : public ::testing::Test {
 protected:
  // Every message is built against Clock::Read. TearDown removes that clock so that it does not
  // outlive the test.
  void SetUp() override { MxOsControl::SetClock(&Clock::Read, nullptr); }
  void TearDown() override { MxOsControl::SetClock(nullptr, nullptr); }
};

TEST_F(UadpGolden, MessagesOfTheSettingsTableAreExactAndReadBack) {
  const bool print = std::getenv("DZ_UADP_PRINT") != nullptr;
  // Each row holds a name, the settings, the writers, the steps, and optionally the expected
  // messages.
  for (const auto& row : dztest::LoadTable("uadp_messages.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + " " + row[0]);
    const auto s = Settings(row[1]);
    Publisher pub;
    Subscriber sub;
    // Without a pub setting the id is u16:7. Any prefix other than byte, u16, u32 or u64 is taken
    // as a String id.
    const std::string id = s.count("pub") ? s.at("pub") : "u16:7";
    const std::string type = id.substr(0, id.find(':'));
    const std::string value = id.substr(id.find(':') + 1);
    UadpPublisherId& pid = pub.config.publisherId;
    pid.type = type == "byte" ? kUadpPublisherIdByte
               : type == "u16" ? kUadpPublisherIdUInt16
               : type == "u32" ? kUadpPublisherIdUInt32
               : type == "u64" ? kUadpPublisherIdUInt64
                               : kUadpPublisherIdString;
    if (pid.type == kUadpPublisherIdString) {
      // The text is kept in pub, so pid.string points into storage that lives exactly as long as
      // the publisher.
      pub.publisherIdString = value;
      pid.string = reinterpret_cast<const uint8_t*>(pub.publisherIdString.data());
      pid.stringLength = static_cast<uint32_t>(value.size());
    } else {
      pid.number = std::strtoull(value.c_str(), nullptr, 0);
    }
    UadpWriterGroupSettings& g = pub.AddGroup(static_cast<uint16_t>(Num(s, "wg", 3)), Num(s, "nm"));
    g.GroupVersion = Num(s, "ver");
    g.MaxNetworkMessageSize = Num(s, "max");
    g.KeepAliveTime = Num(s, "ka");
    sub.AddGroup(kUadpSecurityNone, 65000);
    for (const std::string& w : Words(row[2])) {
      const auto parts = Words(w, '/');
      // A writer is written as five slash-separated parts. The first is its id and the third its
      // field mask.
      ASSERT_EQ(parts.size(), 5u);
      const uint16_t writerId = static_cast<uint16_t>(std::strtoul(parts[0].c_str(), nullptr, 0));
      const uint32_t fieldMask = static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 0));
      pub.AddWriter(writerId, parts[1], fieldMask, static_cast<uint32_t>(std::strtoul(parts[3].c_str(), nullptr, 0)),
                    static_cast<uint32_t>(std::strtoul(parts[4].c_str(), nullptr, 0)));
      // Each reader matches its writer's group id, writer id and PublisherId. A String id also
      // needs the pointer and length copied in.
      Reader& r = sub.AddReader(g.WriterGroupId, writerId, parts[1], pid.number, pid.type);
      r.settings.HasUadpSettings = true;
      if (pid.type == kUadpPublisherIdString) {
        r.settings.PublisherId.string = pid.string;
        r.settings.PublisherId.stringLength = pid.stringLength;
      }
    }
    ASSERT_EQ(pub.Prepare(Num(s, "size", 1472)), MX_OK);
    ASSERT_EQ(sub.Prepare(Num(s, "size", 1472)), MX_OK);

    std::vector<std::string> actual;
    size_t fed = 0;
    // The steps are set:writer:field:value, cycle, and pub with an optional number.
    for (const std::string& step : Words(row[3])) {
      const auto p = Words(step, ':');
      if (p[0] == "set") {
        Writer& w = pub.writers.at(std::stoul(p[1]));
        SetValue(w.fields.at(std::stoul(p[2])), p[3]);
      } else if (p[0] == "cycle") {
        pub.codec.Cycle();
      } else if (p[0] == "pub") {
        ASSERT_EQ(pub.Publish(0, p.size() > 1 ? std::strtoll(p[1].c_str(), nullptr, 0) : 0), MX_OK);
        // fed counts the messages already fed. Each pub step therefore hands the subscriber only
        // the messages that step added, however many there are.
        for (; fed < pub.sent.size(); ++fed) {
          actual.push_back(dztest::ToHex(pub.sent[fed]));
          EXPECT_EQ(sub.Receive(pub.sent[fed]), MX_OK);
        }
        // Every reader now holds what its writer has.
        for (size_t i = 0; i < pub.writers.size(); ++i)
          for (size_t f = 0; f < pub.writers[i].fields.size(); ++f)
            EXPECT_EQ(GetValue(sub.readers[i].fields[f]), GetValue(pub.writers[i].fields[f])) << "writer " << i << " field " << f;
      }
    }
    EXPECT_EQ(sub.codec.counters.receiveErrors, 0u);
    std::string joined;
    for (const std::string& m : actual) joined += (joined.empty() ? "" : " ; ") + m;
    // Setting DZ_UADP_PRINT prints each row's actual messages in the table's own form.
    if (print) std::printf("%s | %s\n", row[0].c_str(), joined.c_str());
    std::vector<std::string> expected;
    // Expected messages are separated by ';' and spaces are removed. Order counts in the
    // comparison.
    for (const std::string& m : Words(row.size() > 4 ? row[4] : "", ';')) {
      std::string compact;
      for (char c : m) if (c != ' ') compact += c;
      expected.push_back(dztest::ToHex(dztest::Hex(compact)));
    }
    EXPECT_EQ(actual, expected);
  }
}

}  // namespace
