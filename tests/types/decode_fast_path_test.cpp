// The String and NodeId decoders take an inline way for the usual cases (null
// string, text copied into an arena that is already made, two-byte, four-byte and
// String NodeIds) and the general way for everything else. Both must answer alike:
// the same result, the same offset and the same value, for whole inputs and for
// inputs cut at every length.
#include <string>
#include <vector>

#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"
#include "tests/support/variant_builders.h"

using namespace builtin_test;

namespace {

void PutInt32(std::vector<uint8_t>* v, int32_t n) {
  for (int i = 0; i < 4; ++i) v->push_back(uint8_t(uint32_t(n) >> (8 * i)));
}
void PutText(std::vector<uint8_t>* v, int32_t length, char fill = 'a') {
  PutInt32(v, length);
  for (int32_t i = 0; i < length; ++i) v->push_back(uint8_t(fill + i % 26));
}

struct WireCase {
  const char* name;
  std::vector<uint8_t> nodeId;  // encoded NodeId (or ExpandedNodeId) as it comes
};

std::vector<WireCase> NodeIdCases() {
  std::vector<WireCase> cases;
  cases.push_back({"two-byte", Bytes({0x00, 0x2A})});
  cases.push_back({"two-byte with flag bits", Bytes({0xC0, 0x2A, 3, 0, 0, 0, 'u', 'r', 'i', 7, 0, 0, 0})});
  cases.push_back({"four-byte", Bytes({0x01, 0x05, 0x34, 0x12})});
  cases.push_back({"numeric", Bytes({0x02, 0x07, 0x01, 0x78, 0x56, 0x34, 0x12})});
  cases.push_back({"guid", Bytes({0x04, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})});
  cases.push_back({"bytestring", Bytes({0x05, 0x02, 0x00, 3, 0, 0, 0, 9, 8, 7})});
  cases.push_back({"unknown form", Bytes({0x06, 0x00, 0x00, 0x00})});
  std::vector<uint8_t> s = Bytes({0x03, 0x02, 0x00});
  PutText(&s, 19);
  cases.push_back({"string", s});
  s = Bytes({0x43, 0x02, 0x00});  // server index flag
  PutText(&s, 5);
  PutInt32(&s, 9);
  cases.push_back({"string with server index", s});
  s = Bytes({0x03, 0x00, 0x00});
  PutInt32(&s, 0);
  cases.push_back({"empty string", s});
  s = Bytes({0x03, 0x00, 0x00});
  PutInt32(&s, -1);
  cases.push_back({"null string", s});
  s = Bytes({0x03, 0x01, 0x00});
  PutInt32(&s, -2);
  cases.push_back({"negative length", s});
  s = Bytes({0x03, 0x01, 0x00});
  PutText(&s, kOpcUaMaxStringLength);
  cases.push_back({"longest string", s});
  s = Bytes({0x03, 0x01, 0x00});
  PutText(&s, kOpcUaMaxStringLength + 1);
  cases.push_back({"string over the limit", s});
  return cases;
}

// A ReadValueId with the NodeId of the case and texts of every kind around it.
std::vector<uint8_t> ReadValueIdWire(const std::vector<uint8_t>& nodeId, int variant) {
  std::vector<uint8_t> v = nodeId;
  PutInt32(&v, 13);
  if (variant == 0) PutInt32(&v, -1);
  if (variant == 1) PutInt32(&v, 0);
  if (variant == 2) PutText(&v, 3, 'k');
  v.push_back(uint8_t(variant));
  v.push_back(0);
  if (variant == 0) PutInt32(&v, -1);
  if (variant == 1) PutText(&v, 14, 'D');
  if (variant == 2) PutInt32(&v, 0);
  return v;
}

// Decodes wire[0, size) into value with a context that has an arena made already
// (arena non-null: the inline way) or none (the general way).
template <typename T>
MxResult DecodeWith(T* value, const std::vector<uint8_t>& wire, uint32_t size, bool withArena,
                    std::vector<uint8_t>* arena, uint32_t* offset) {
  OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(size);
  if (withArena) {
    arena->assign(8192, 0xEE);
    ctx.arena = arena->data();
    ctx.arenaTexts = uint32_t(arena->size());
  }
  *offset = 0;
  return value->Decode(wire.data(), offset, size, &ctx);
}

class DecodeFastPath : public LeakCheck {};

TEST_F(DecodeFastPath, InlineAndGeneralWaysAgreeOnEveryCutOfEveryForm) {
  for (const WireCase& c : NodeIdCases()) {
    for (int variant = 0; variant < 3; ++variant) {
      const std::vector<uint8_t> wire = ReadValueIdWire(c.nodeId, variant);
      for (uint32_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(std::string(c.name) + " variant " + std::to_string(variant) + " cut " + std::to_string(cut));
        std::vector<uint8_t> arena;
        std::vector<uint8_t> none;
        // Earlier contents of their own: the decoders must free them.
        ReadValueId general;
        ReadValueId fast;
        for (ReadValueId* v : {&general, &fast}) {
          EXPECT_EQ(dztest::SetString(v->NodeId, 1, "earlier"), MX_OK);
          EXPECT_EQ(v->IndexRange.AssignCString("0:1"), MX_OK);
          EXPECT_EQ(v->DataEncoding.AssignCString("earlier"), MX_OK);
        }
        uint32_t generalOffset = 0;
        uint32_t fastOffset = 0;
        const MxResult g = DecodeWith(&general, wire, cut, false, &none, &generalOffset);
        const MxResult f = DecodeWith(&fast, wire, cut, true, &arena, &fastOffset);
        ASSERT_EQ(f, g);
        ASSERT_EQ(fastOffset, generalOffset);
        if (MxFailed(g)) continue;
        EXPECT_TRUE(fast.NodeId.Equals(general.NodeId));
        EXPECT_EQ(fast.AttributeId, general.AttributeId);
        EXPECT_TRUE(fast.IndexRange.Equals(general.IndexRange));
        EXPECT_TRUE(fast.DataEncoding.Equals(general.DataEncoding));
        // Written again, both give the same bytes.
        std::vector<uint8_t> a;
        std::vector<uint8_t> b;
        ASSERT_EQ(EncodeToVector(fast, &a), MX_OK);
        ASSERT_EQ(EncodeToVector(general, &b), MX_OK);
        EXPECT_EQ(a, b);
      }
    }
  }
}

TEST_F(DecodeFastPath, ExpandedNodeIdsKeepTheirFlagsOnBothWays) {
  for (const WireCase& c : NodeIdCases()) {
    for (uint32_t cut = 0; cut <= c.nodeId.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(cut));
      std::vector<uint8_t> arena;
      std::vector<uint8_t> none;
      OpcUaExpandedNodeId general;
      OpcUaExpandedNodeId fast;
      uint32_t generalOffset = 0;
      uint32_t fastOffset = 0;
      const MxResult g = DecodeWith(&general, c.nodeId, cut, false, &none, &generalOffset);
      const MxResult f = DecodeWith(&fast, c.nodeId, cut, true, &arena, &fastOffset);
      ASSERT_EQ(f, g);
      ASSERT_EQ(fastOffset, generalOffset);
      if (MxSucceeded(g)) {
        EXPECT_TRUE(dztest::SameExpandedNodeId(fast, general));
      }
    }
  }
}

TEST_F(DecodeFastPath, ATextThatDoesNotFitTheArenaOrTheBudgetTakesTheGeneralWay) {
  std::vector<uint8_t> wire;
  PutText(&wire, 40);
  std::vector<uint8_t> arena(16);
  OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(uint32_t(wire.size()));
  ctx.arena = arena.data();
  ctx.arenaTexts = uint32_t(arena.size());
  OpcUaString s;
  uint32_t offset = 0;
  ASSERT_EQ(s.Decode(wire.data(), &offset, uint32_t(wire.size()), &ctx), MX_OK);
  EXPECT_EQ(ctx.textsUsed, 0u);  // an allocation of its own
  EXPECT_EQ(std::string(s.Data()), std::string(reinterpret_cast<const char*>(wire.data()) + 4, 40));
  // With the budget spent the answer is the budget's, whichever way.
  ctx.allocLimit = ctx.allocated + 10;
  OpcUaString t;
  offset = 0;
  EXPECT_EQ(t.Decode(wire.data(), &offset, uint32_t(wire.size()), &ctx), kOpcUaBadData);
  EXPECT_EQ(offset, 0u);
  ctx.arenaTexts = 4096;
  arena.resize(4096);
  ctx.arena = arena.data();
  EXPECT_EQ(t.Decode(wire.data(), &offset, uint32_t(wire.size()), &ctx), kOpcUaBadData);
  EXPECT_TRUE(t.IsNull());
}

// Null and empty arrays are decoded inline unless the array holds elements of its
// own (those must be released first): every starting state ends the same way.
TEST_F(DecodeFastPath, NullAndEmptyArraysFromEveryStartingState) {
  OpcUaArray<OpcUaString> source;
  ASSERT_EQ(source.Resize(2), MX_OK);
  EXPECT_EQ(source.At(0)->AssignCString("kept"), MX_OK);
  for (int32_t count : {-1, 0}) {
    for (int state = 0; state < 3; ++state) {
      SCOPED_TRACE("count " + std::to_string(count) + " state " + std::to_string(state));
      OpcUaArray<OpcUaString> a;
      if (state == 1) {
        ASSERT_EQ(a.Resize(3), MX_OK);
        EXPECT_EQ(a.At(2)->AssignCString("owned"), MX_OK);  // must be freed (the leak check)
      }
      if (state == 2) a.Assign(source);
      std::vector<uint8_t> wire;
      PutInt32(&wire, count);
      wire.push_back(0x77);  // the next field
      for (bool withContext : {false, true}) {
        OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(uint32_t(wire.size()));
        uint32_t offset = 0;
        ASSERT_EQ(a.Decode(wire.data(), &offset, uint32_t(wire.size()), withContext ? &ctx : nullptr), MX_OK);
        EXPECT_EQ(offset, 4u);
        EXPECT_EQ(a.Count(), count);
        std::vector<uint8_t> again;
        ASSERT_EQ(EncodeToVector(a, &again), MX_OK);
        EXPECT_EQ(again, std::vector<uint8_t>(wire.begin(), wire.begin() + 4));
      }
      // Cut inside the count: refused, the offset stays.
      uint32_t offset = 0;
      EXPECT_EQ(a.Decode(wire.data(), &offset, 3), kOpcUaBadData);
      EXPECT_EQ(offset, 0u);
    }
  }
  EXPECT_STREQ(source.At(0)->Data(), "kept");
  // The same for arrays of numbers (their own block freed, a borrowed one left).
  uint32_t borrowed[2] = {7, 8};
  for (int32_t count : {-1, 0}) {
    for (int state = 0; state < 3; ++state) {
      SCOPED_TRACE("numbers count " + std::to_string(count) + " state " + std::to_string(state));
      OpcUaUInt32Array a;
      if (state == 1) {
        ASSERT_EQ(a.Resize(4), MX_OK);
      }
      if (state == 2) a.Attach(borrowed, 2);
      std::vector<uint8_t> wire;
      PutInt32(&wire, count);
      uint32_t offset = 0;
      EXPECT_EQ(a.Decode(wire.data(), &offset, 3), kOpcUaBadData);
      EXPECT_EQ(offset, 0u);
      ASSERT_EQ(a.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
      EXPECT_EQ(offset, 4u);
      EXPECT_EQ(a.Count(), count);
      EXPECT_EQ(a.Data(), nullptr);
      EXPECT_FALSE(a.Owns());
    }
  }
  EXPECT_EQ(borrowed[0], 7u);
}

// Arrays of structure elements are decoded as one run (elements made in place, the
// offset carried through the run): the same as one element decode after another,
// for the whole input and every cut of it.
TEST_F(DecodeFastPath, ArrayRunsDecodeLikeElementByElement) {
  std::vector<uint8_t> wire;
  int32_t count = 0;
  for (const WireCase& c : NodeIdCases()) {
    if (std::string(c.name) == "unknown form" || std::string(c.name) == "string over the limit") continue;
    for (int variant = 0; variant < 3; ++variant, ++count) {
      const std::vector<uint8_t> one = ReadValueIdWire(c.nodeId, variant);
      wire.insert(wire.end(), one.begin(), one.end());
    }
  }
  std::vector<uint8_t> counted;
  PutInt32(&counted, count);
  wire.insert(wire.begin(), counted.begin(), counted.end());
  for (uint32_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    OpcUaDecodeContext runContext = OpcUaDecodeContext::ForInput(cut);
    OpcUaArray<ReadValueId> run;
    uint32_t runOffset = 0;
    const MxResult r = run.Decode(wire.data(), &runOffset, cut, &runContext);

    OpcUaDecodeContext oneContext = OpcUaDecodeContext::ForInput(cut);
    uint32_t oneOffset = 0;
    int32_t n = 0;
    MxResult one = OpcUaDecodeLength(&n, OpcUaMinEncoded<ReadValueId>::value, wire.data(), &oneOffset, cut);
    std::vector<ReadValueId> single(MxSucceeded(one) ? size_t(n) : 0);
    for (size_t i = 0; i < single.size() && MxSucceeded(one); ++i)
      one = single[i].Decode(wire.data(), &oneOffset, cut, &oneContext);
    ASSERT_EQ(r, one);
    ASSERT_EQ(runOffset, oneOffset);
    if (MxFailed(one) && single.empty()) continue;
    ASSERT_EQ(run.Count(), int32_t(single.size()));
    for (size_t i = 0; i < single.size(); ++i) {
      EXPECT_TRUE(run.At(uint32_t(i))->NodeId.Equals(single[i].NodeId)) << i;
      EXPECT_EQ(run.At(uint32_t(i))->AttributeId, single[i].AttributeId) << i;
      EXPECT_TRUE(run.At(uint32_t(i))->IndexRange.Equals(single[i].IndexRange)) << i;
      EXPECT_TRUE(run.At(uint32_t(i))->DataEncoding.Equals(single[i].DataEncoding)) << i;
    }
  }
}

}  // namespace
