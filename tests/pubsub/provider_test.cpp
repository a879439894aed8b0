// Namespace providers: parameters, registration with the device, and dataset fields
// resolved to the symbols of a task's symbol table with their type descriptors.
#include "connection_fixture.h"
#include "tests/support/variant_builders.h"

namespace pstest {
namespace {

std::vector<uint8_t> Guid49() {  // {18071995-0000-0000-0000-000000000049}: UDINT seconds since 1970
  std::vector<uint8_t> g = {0x95, 0x19, 0x07, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x49};
  return g;
}

// Builds the symbol table the provider resolves against: one structure, three array types and
// thirteen symbols in area 0xF030 at increasing offsets. Task.Stamp carries the Guid49 type GUID,
// Task.Cube a four-dimensional array type and Task.None an array type of byte size 0.
dztest::LnkTableBuilder TypedSymbols() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Point", 8).Member("x", "DINT", 0, 4).Member("y", "DINT", 4, 4);
  t.Array("ARR_INT", "INT", 20, {{1, 10}});
  t.Array("ARR_4D", "INT", 32, {{0, 2}, {0, 2}, {0, 2}, {0, 2}});
  t.Array("ARR_EMPTY", "INT", 0, {{1, 0}});
  t.Symbol("Task.Count", "DINT", 0xF030, 0, 4);
  t.Symbol("Task.Level", "LREAL", 0xF030, 8, 8);
  t.Symbol("Task.Flag", "BOOL", 0xF030, 16, 1);
  t.Symbol("Task.Small", "SINT", 0xF030, 17, 1);
  t.Symbol("Task.Word", "UINT", 0xF030, 18, 2);
  t.Symbol("Task.Big", "ULINT", 0xF030, 24, 8);
  t.Symbol("Task.Ratio", "REAL", 0xF030, 32, 4);
  t.Symbol("Task.Stamp", "UDINT", 0xF030, 36, 4).Guid(Guid49());
  t.Symbol("Task.Text", "STRING(80)", 0xF030, 40, 81);
  t.Symbol("Task.Values", "ARR_INT", 0xF030, 124, 20);
  t.Symbol("Task.Point", "ST_Point", 0xF030, 144, 8);
  t.Symbol("Task.Cube", "ARR_4D", 0xF030, 152, 32);
  t.Symbol("Task.None", "ARR_EMPTY", 0xF030, 184, 0);
  return t;
}

class Providers : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // The UDP port parameter is a loopback port free at that moment, encoded by U16 as two
    // little-endian bytes.
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
    InstallSymbols(TypedSymbols());
  }
  // Asks for a String NodeId in namespace 5 named after the symbol. RequestFieldInfo's own result
  // says whether the request could be made, while answer holds the outcome of resolving. Only a
  // successful answer goes on to LookupFieldInfo, which maps the descriptor's symbol handle to a
  // location.
  MxResult Resolve(IOpcUaFieldInfo* info, const char* name, OpcUaFieldTypeDesc* desc, uint64_t* location) {
    OpcUaNodeId node;
    EXPECT_EQ(dztest::SetString(node, 5, name), MX_OK);
    MxResult answer = MX_OK;
    const MxResult r = info->RequestFieldInfo(&answer, 0, &node, desc, 0);
    if (MxFailed(r)) return r;
    if (MxSucceeded(answer) && location != nullptr) {
      EXPECT_EQ(info->LookupFieldInfo(desc->symbolHandle, location), MX_OK);
    }
    return answer;
  }
};

TEST_F(Providers, FieldsResolveToSymbolsWithTypeDescriptors) {
  CreateProvider(5);
  IOpcUaProvider* p = dev->GetProvider(5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetServerId(), 0u);  // answers at once
  IOpcUaFieldInfo* info = nullptr;
  ASSERT_EQ(p->QueryInterface(OpcUaPsIids::FieldInfo, reinterpret_cast<void**>(&info)), MX_OK);
  struct Case {
    const char* name;
    MxResult result;
    int32_t dataType, valueRank;
    uint32_t dim0, elementSize, copySize, totalSize, offset;
  } cases[] = {
      {"Task.Count", MX_OK, 6, -1, 0, 4, 4, 4, 0},
      {"Task.Level", MX_OK, 11, -1, 0, 8, 8, 8, 8},
      {"Task.Flag", MX_OK, 1, -1, 0, 1, 1, 1, 16},
      {"Task.Small", MX_OK, 2, -1, 0, 1, 1, 1, 17},
      {"Task.Word", MX_OK, 5, -1, 0, 2, 2, 2, 18},
      {"Task.Big", MX_OK, 9, -1, 0, 8, 8, 8, 24},
      {"Task.Ratio", MX_OK, 10, -1, 0, 4, 4, 4, 32},
      {"Task.Stamp", MX_OK, 13, -1, 0, 4, 8, 4, 36},  // seconds since 1970 become a DateTime of 8 bytes
      {"Task.Text", MX_OK, 12, -1, 0, 81, 80, 81, 40},
      {"Task.Values", MX_OK, 4, 1, 10, 2, 2, 20, 124},
      {"Task.Point", MX_OK, 22, -1, 0, 8, 8, 8, 144},
      {"Task.Cube", MxModuleError(LnkErr::NotSupported), -1, -1, 0, 0, 0, 0, 0},  // four dimensions
      {"Task.None", MX_E_DATA_INVALID, -1, -1, 0, 0, 0, 0, 0},                     // no elements
      {"Task.Missing", MxModuleError(LnkErr::SymbolNotFound), -1, -1, 0, 0, 0, 0, 0},
  };
  // Failures must leave symbolHandle at zero; every success releases its handle, so none is still
  // out after the loop.
  for (const Case& c : cases) {
    OpcUaFieldTypeDesc d;
    uint64_t location = 0;
    EXPECT_EQ(Resolve(info, c.name, &d, &location), c.result) << c.name;
    if (c.result != MX_OK) {
      EXPECT_EQ(d.symbolHandle, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(d.dataType, c.dataType) << c.name;
    EXPECT_EQ(d.valueRank, c.valueRank) << c.name;
    EXPECT_EQ(d.dimensions[0], c.dim0) << c.name;
    EXPECT_EQ(d.elementSize, c.elementSize) << c.name;
    EXPECT_EQ(d.copySize, c.copySize) << c.name;
    EXPECT_EQ(d.totalSize, c.totalSize) << c.name;
    // The location packs the area into the upper 32 bits and the byte offset into the lower ones:
    // Task.Level gives 0xF030 << 32 | 8 = 0x0000F03000000008.
    EXPECT_EQ(location, (uint64_t{0xF030} << 32) | c.offset) << c.name;
    EXPECT_NE(d.symbolHandle, 0u);
    EXPECT_EQ(p->ReleaseSymbolHandle(d.symbolHandle, 0, 0), MX_OK) << c.name;
  }
  EXPECT_EQ(symbols->HandlesOut(), 0u);
  // A node that is not a String NodeId names no symbol.
  OpcUaNodeId numeric(5, 42);
  OpcUaFieldTypeDesc d;
  MxResult answer = MX_OK;
  // The call itself succeeds; a numeric NodeId is rejected only through answer.
  EXPECT_EQ(info->RequestFieldInfo(&answer, 0, &numeric, &d, 0), MX_OK);
  EXPECT_EQ(answer, MX_E_INVALID_PARAM);
  info->Release();
  p->Release();
}

TEST_F(Providers, ForwardingProviderResolvesThroughItsTarget) {
  // Created with false, this provider reports kSymbolServerId as its server, and GetTypeDesc
  // through it still yields Task.Values with data type 4 and 10 elements.
  CreateProvider(6, false);
  IOpcUaProvider* p = dev->GetProvider(6);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetServerId(), kSymbolServerId);
  OpcUaNodeId node;
  EXPECT_EQ(dztest::SetString(node, 6, "Task.Values"), MX_OK);
  OpcUaFieldTypeDesc d;
  ASSERT_EQ(p->GetTypeDesc(&node, &d), MX_OK);
  EXPECT_EQ(d.dataType, 4);
  EXPECT_EQ(d.dimensions[0], 10u);
  EXPECT_EQ(p->ReleaseSymbolHandle(d.symbolHandle, 0, 0), MX_OK);
  // A handle of 0 must be refused with MX_E_CRYPTO.
  EXPECT_EQ(p->ReleaseSymbolHandle(0, 0, 0), MX_E_CRYPTO);
  p->Release();
}

TEST_F(Providers, ParametersAndTheClassFactory) {
  void* out = nullptr;
  // The factory functions are called directly, without the object server, so the class id and
  // parameter checks are those of the object alone.
  ASSERT_EQ(CreateOpcUaLnkProvider(MxClsid(0x03130096), MxIids::Object, &out), MX_OK);
  auto* o = static_cast<IMxObject*>(out);
  MxGuid cls{};
  EXPECT_EQ(o->GetClassId(&cls), MX_OK);
  EXPECT_EQ(cls, MxClsid(0x03130096));
  // A 4-byte NamespaceIndex is the wrong size (it reads back below as 2 bytes); 0x3138001 is
  // accepted with nothing done, 0x3130003 is not served, and Target in group 1 is refused as a
  // group not served.
  EXPECT_EQ(o->SetObjPara(OpcUaProvPid::NamespaceIndex, 4, U32(1).data(), 0), MX_E_SIZE);
  EXPECT_EQ(o->SetObjPara(OpcUaProvPid::NamespaceText, 7, "urn:dev", 0), MX_OK);
  EXPECT_EQ(o->SetObjPara(0x3138001, 1, "x", 0), MX_S_NOTHING_DONE);
  EXPECT_EQ(o->SetObjPara(0x3130003, 1, "x", 0), MX_E_PARAM_NOT_SERVED);
  EXPECT_EQ(o->SetObjPara(OpcUaProvPid::Target, 4, U32(7).data(), 1), MxModuleError(LnkErr::GroupNotServed));
  char text[16] = {};
  uint32_t n = sizeof(text);
  void* p = text;
  // n is the buffer's capacity going in and the text length coming out, 7 here with no terminator.
  ASSERT_EQ(o->GetObjPara(OpcUaProvPid::NamespaceText, &n, &p, 0), MX_OK);
  EXPECT_EQ(std::string(text, n), "urn:dev");
  uint16_t small = 0;
  n = 1;
  p = &small;
  // A 1-byte buffer is too small, and n comes back as the 2 bytes needed.
  EXPECT_EQ(o->GetObjPara(OpcUaProvPid::NamespaceIndex, &n, &p, 0), MX_E_SIZE);
  EXPECT_EQ(n, 2u);
  // Release returns the references left; 0 means nothing else held the object.
  EXPECT_EQ(o->Release(), 0u);
  ASSERT_EQ(CreateOpcUaProvider(MxClsid(0x03130095), MxIids::Object, &out), MX_OK);
  EXPECT_EQ(static_cast<IMxObject*>(out)->GetClassId(&cls), MX_OK);
  EXPECT_EQ(cls, MxClsid(0x03130095));
  EXPECT_EQ(static_cast<IMxObject*>(out)->Release(), 0u);
}

}  // namespace
}  // namespace pstest
