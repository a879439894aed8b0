// Stand-ins of the runtime's symbol-server objects and of the memory for dynamic
// symbol pools (port 1 of the local net id).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "tests/support/dyn_pool_memory.h"
#include "runtime/object_server.h"
#include "runtime/router.h"
#include "runtime/symbol_server.h"
#include "tests/support/result_print.h"

namespace {

// Reference counting is pinned at 1 and QueryInterface returns this object for any id, so the
// stack-held sink is never owned by the object server; only answers with code 0 are recorded.
struct Sink : IMxSymbolInfoSink {
  std::vector<uint32_t> servers;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    *out = this;
    return MX_OK;
  }
  MxResult OnSymbolInfo(uint32_t server, int32_t code, const uint32_t*) override {
    if (code == 0) servers.push_back(server);
    return MX_OK;
  }
};

TEST(SymbolServerStandIn, LookupsHandlesAndLaterAnswers) {
  mxrt::CObjectServer objects;
  mxrt::CSymbolServer server(&objects, 0x3500010);
  ASSERT_EQ(server.Attach(), MX_OK);
  dztest::LnkTableBuilder t;
  t.Struct("ST_Point", 8).Member("x", "DINT", 0, 4).Member("y", "DINT", 4, 4);
  t.Symbol("MAIN.point", "ST_Point", 0x4020, 0, 8);
  t.Symbol("MAIN.count", "DINT", 0x4020, 8, 4);
  ASSERT_TRUE(server.SetTables(t.SymbolTable(), t.TypeTable()));
  std::vector<uint8_t> broken = t.SymbolTable();
  broken[0] = 0xFF;
  // A symbol table whose first byte is overwritten with 0xFF is refused, and the count of 2 read
  // below is still that of the builder's tables.
  EXPECT_FALSE(server.SetTables(broken, t.TypeTable()));

  void* p = nullptr;
  ASSERT_EQ(objects.GetObject(0x3500010, MxIids::SymbolServer, &p), MX_OK);
  auto* symbols = static_cast<IMxSymbolServer*>(p);
  uint32_t count = 0;
  EXPECT_EQ(symbols->GetSymbolCount(&count), MX_OK);
  EXPECT_EQ(count, 2u);
  uint32_t handle = 0;
  // The name is written in a different case than it was defined, yet MAIN.point is found, so the
  // look-up ignores case.
  ASSERT_EQ(symbols->GetHandleByName("main.POINT", &handle), MX_OK);
  const uint8_t* entry = nullptr;
  ASSERT_EQ(symbols->GetSymbolEntry(handle, &entry), MX_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(entry + 30), "MAIN.point");
  // The entry's name starts at offset 30 and ends in a NUL; MAIN.point is 10 characters plus the
  // NUL, so offset 30 + 11 holds the type name ST_Point.
  ASSERT_EQ(symbols->GetDataTypeEntry(reinterpret_cast<const char*>(entry + 30 + 11), &entry), MX_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(entry + 42), "ST_Point");
  // DINT was never added with Struct, only used as a member type, so it has no type entry.
  EXPECT_EQ(symbols->GetDataTypeEntry("DINT", &entry), MxResult::FromWord(0x98110710u));
  EXPECT_EQ(symbols->GetHandleByName("MAIN.none", &handle), MxResult::FromWord(0x98110710u));
  // Only the successful look-up made a handle, numbered 1; once released it can neither be
  // released again nor read.
  EXPECT_EQ(server.HandlesOut(), 1u);
  EXPECT_EQ(symbols->ReleaseHandle(1), MX_OK);
  EXPECT_EQ(symbols->ReleaseHandle(1), MxResult::FromWord(0x98110710u));
  EXPECT_EQ(symbols->GetSymbolEntry(1, &entry), MxResult::FromWord(0x98110710u));
  symbols->Release();

  // Symbol information is answered later, through the requester's sink.
  Sink sink;
  ASSERT_EQ(objects.RegisterObject(0x3130300, &sink), MX_OK);
  ASSERT_EQ(objects.GetObject(0x3500010, MxIids::SymbolInfoRequest, &p), MX_OK);
  auto* request = static_cast<IMxSymbolInfoRequest*>(p);
  // The request is only queued: the sink registered under the requester id gets it from
  // DeliverPending, which returns how many answers it sent.
  EXPECT_EQ(request->RequestSymbolInfo(0x3130300, 0x3500010, 0, 0), MX_OK);
  EXPECT_TRUE(sink.servers.empty());
  EXPECT_EQ(server.DeliverPending(), 1u);
  ASSERT_EQ(sink.servers.size(), 1u);
  EXPECT_EQ(sink.servers[0], 0x3500010u);
  request->Release();
  EXPECT_EQ(objects.UnregisterObject(0x3130300), MX_OK);
}

class PoolClient : public CLnkWatchServerModule {
 public:
  // 0xFFFF in these fields marks a confirmation that never came.
  uint32_t result = 0xFFFF;
  std::vector<uint8_t> data;
  uint32_t writeResult = 0xFFFF;
  void LnkReadCon(const HopAddr&, uint32_t, uint32_t r, uint32_t n, const uint8_t* d) override {
    result = r;
    data.assign(d, d + n);
  }
  void LnkWriteCon(const HopAddr&, uint32_t, uint32_t r) override { writeResult = r; }
};

TEST(DynPoolMemoryStandIn, GrantsAndGivesBack) {
  mxrt::CRouter router;
  mxrt::CObjectServer objects;
  ASSERT_EQ(objects.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)), MX_OK);
  mxrt::CDynPoolMemory memory(router);
  ASSERT_TRUE(memory.Open());
  PoolClient client;
  ASSERT_EQ(client.MessagingOpen(&objects), MX_OK);
  const uint8_t net[6] = {127, 0, 0, 1, 1, 1};
  const HopAddr to = HopAddr_Make(net, 1);

  // PumpAll carries the request and its confirmation through; the 16-byte answer holds an 8-byte
  // address, then from byte 8 the size 100 * 160 = 16000.
  EXPECT_EQ(client.LnkReadReq(to, 0xFE0000, 4, 100 * 160, 12), MX_OK);
  router.PumpAll();
  ASSERT_EQ(client.result, 0u);
  ASSERT_EQ(client.data.size(), 16u);
  const uint64_t address = HopGetU64(client.data.data());
  EXPECT_NE(address, 0u);
  EXPECT_EQ(HopGetU32(client.data.data() + 8), 16000u);
  EXPECT_EQ(memory.Outstanding(), 1u);

  // The 12-byte grant made next is never given back, so it is the one still outstanding at the
  // end; the refused reads below grant nothing.
  memory.SetShortAnswers(true);
  EXPECT_EQ(client.LnkReadReq(to, 0xFE0000, 4, 160, 12), MX_OK);
  router.PumpAll();
  EXPECT_EQ(client.data.size(), 12u);
  memory.SetShortAnswers(false);
  memory.SetRefusal(0x70A);
  EXPECT_EQ(client.LnkReadReq(to, 0xFE0000, 4, 160, 12), MX_OK);
  router.PumpAll();
  EXPECT_EQ(client.result, 0x70Au);
  memory.SetRefusal(0);
  EXPECT_EQ(client.LnkReadReq(to, 0xFE0000, 5, 160, 12), MX_OK);
  router.PumpAll();
  EXPECT_EQ(client.result, 0x702u);

  uint8_t word[8];
  HopPutU64(word, address);
  // Giving back writes the granted address as 8 bytes; a second give-back of the same address is
  // refused with 0x70C and is not counted.
  EXPECT_EQ(client.LnkWriteReq(to, 0xFE0000, 4, 0, 8, word), MX_OK);
  router.PumpAll();
  EXPECT_EQ(client.writeResult, 0u);
  EXPECT_EQ(client.LnkWriteReq(to, 0xFE0000, 4, 0, 8, word), MX_OK);
  router.PumpAll();
  EXPECT_EQ(client.writeResult, 0x70Cu);
  EXPECT_EQ(memory.Outstanding(), 1u);  // the short-form grant
  EXPECT_EQ(memory.ReturnCount(), 1u);
  client.MessagingClose();
}

}  // namespace
