// The object server stand-in at its end: objects still registered are released, and
// an object whose last release withdraws it from the server (as a component object's
// destructor does) is released once, the others still. Its log is kept for tests and
// not kept by a host that only prints it.
#include <gtest/gtest.h>

#include <cstdarg>

#include "runtime/object_server.h"
#include "tests/support/result_print.h"

namespace {

class SelfWithdrawing final : public IMxBase {
 public:
  SelfWithdrawing(mxrt::CObjectServer* server, uint32_t id, int* destroyed)
      : m_server(server), m_id(id), m_destroyed(destroyed) {}
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    if (--m_refs != 0) return m_refs;
    // Withdrawn here, or already gone when the server's end released it.
    const MxResult r = m_server->UnregisterObject(m_id);
    EXPECT_TRUE(r == MX_OK || r == MX_E_NOT_FOUND) << r.Word();
    ++*m_destroyed;
    delete this;
    return 0;
  }
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }

 private:
  mxrt::CObjectServer* m_server;
  uint32_t m_id;
  int* m_destroyed;
  uint32_t m_refs = 1;
};

TEST(ObjectServerEnd, ObjectsThatWithdrawThemselvesOnTheirLastReleaseAreEachReleasedOnce) {
  int destroyed = 0;
  auto* server = new mxrt::CObjectServer();
  for (uint32_t id : {0x3500001u, 0x3500002u, 0x3500003u}) {
    auto* o = new SelfWithdrawing(server, id, &destroyed);
    ASSERT_EQ(server->RegisterObject(id, o), MX_OK);
    o->Release();  // the server's reference is the last one
  }
  delete server;
  EXPECT_EQ(destroyed, 3);
}

MxResult Log(mxrt::CObjectServer& server, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const MxResult r = server.LogV(20, format, args);
  va_end(args);
  return r;
}

// The runtime log of a host that prints it keeps no entries; a test's keeps them all.
TEST(ObjectServerLog, EntriesAreKeptUnlessTheHostOnlyPrintsThem) {
  mxrt::CObjectServer server;
  ASSERT_EQ(Log(server, "kept %d", 1), MX_OK);
  ASSERT_EQ(server.LogEntries().size(), 1u);
  server.SetKeepLog(false);
  EXPECT_TRUE(server.LogEntries().empty());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Log(server, "not kept %d", i), MX_OK);
  EXPECT_TRUE(server.LogEntries().empty());
}

}  // namespace
