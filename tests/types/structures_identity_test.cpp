// Identity of every structure class and creation by encoding id.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <typeinfo>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/opcua_type_probe.h"
#include "tests/support/owned_structure.h"
#include "structures_gen_fill.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

using dztest::kStructureClasses;
using dztest::kStructureClassInfoCount;
using dztest::StructureClassInfo;

// Scans the class list in order and returns the first entry whose name matches exactly, or null
// when none does, so a table row naming an unknown class fails the ASSERT below.
const StructureClassInfo* FindClass(const std::string& name) {
  for (uint32_t i = 0; i < kStructureClassInfoCount; ++i)
    if (name == kStructureClasses[i].name) return &kStructureClasses[i];
  return nullptr;
}

using Owned = dztest::OwnedStructure;

// The table in the data file is the reference list; the generated classes, the
// class list of the test helpers and the factory table must all agree with it.
TEST(StructureIdentity, EveryClassOfTheTableExistsWithItsIdsAndBase) {
  // Each row gives name, TypeId, binary encoding id and base class name in columns 0 to 3; the
  // four counts below must all equal the 327 rows, so a class added in one place only is caught
  // here.
  auto rows = dztest::LoadTable("structures_identities.txt");
  ASSERT_EQ(rows.size(), 327u);
  EXPECT_EQ(kStructureClassInfoCount, 327u);
  EXPECT_EQ(kOpcUaStructureClassCount, 327u);
  EXPECT_EQ(g_OpcUaFactoryTableSize, 327u);
  // insert reports false for an id already seen, so any encoding id repeated across rows is
  // flagged.
  std::set<uint32_t> binaryIds;
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0] + " (line " + std::to_string(row.line) + ")");
    const uint32_t typeId = uint32_t(dztest::Int(row[1]));
    const uint32_t binaryId = uint32_t(dztest::Int(row[2]));
    EXPECT_TRUE(binaryIds.insert(binaryId).second) << "encoding id used twice";
    const StructureClassInfo* info = FindClass(row[0]);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->typeId, typeId);
    EXPECT_EQ(info->binaryId, binaryId);
    EXPECT_EQ(std::string(info->base), row[3]);

    // The made object is owned by Owned and released at the end of each loop pass, which keeps the
    // per-row checks from accumulating objects.
    Owned made(info->make());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetTypeId(), typeId);
    EXPECT_EQ(made->GetBinaryEncodingId(), binaryId);
    // Ids are numeric NodeIds in namespace 0.
    EXPECT_EQ(OpcUaTypeProbe::TypeIdNode(*made).Kind(), kOpcUaIdNumeric);
    EXPECT_EQ(OpcUaTypeProbe::TypeIdNode(*made).NamespaceIndex(), 0);
    EXPECT_EQ(made->EncodingIdNode().NamespaceIndex(), 0);
    // A freshly made object, before any field is set, reports itself null.
    EXPECT_TRUE(made->IsNull());

    // The factory must map the row's encoding id back to the same class the class list makes;
    // typeid is taken through base references to compare the two objects' classes.
    Owned created(OpcUaStructureFactory::CreateByEncodingId(int32_t(binaryId)));
    ASSERT_NE(created, nullptr);
    const OpcUaExtensionObject& fromFactory = *created;
    const OpcUaExtensionObject& fromClass = *made;
    EXPECT_EQ(typeid(fromFactory), typeid(fromClass)) << "factory made another class";
    EXPECT_EQ(created->GetTypeId(), typeId);
    EXPECT_EQ(created->GetBinaryEncodingId(), binaryId);
  }
}

TEST(StructureIdentity, FactoryTableIsSortedAndComplete) {
  // Strictly increasing keys also rule out duplicate encoding ids; a table of zero or one entry
  // passes without comparisons.
  for (size_t i = 1; i < g_OpcUaFactoryTableSize; ++i)
    EXPECT_LT(g_OpcUaFactoryTable[i - 1].encodingId, g_OpcUaFactoryTable[i].encodingId) << "entry " << i;
}

// No TypeId doubles as an encoding id, so creating by a TypeId gives nothing; nor
// does an id of no class (604 is ContentFilterElementResult's TypeId).
TEST(StructureIdentity, TypeIdsAndUnknownIdsCreateNothing) {
  // The live block count taken here must be unchanged at the end, so any object the factory
  // wrongly makes is counted as a leak.
  const int64_t start = MxOsControl::LiveBlocks();
  for (uint32_t i = 0; i < kStructureClassInfoCount; ++i) {
    OpcUaExtensionObject* p = OpcUaStructureFactory::CreateByEncodingId(int32_t(kStructureClasses[i].typeId));
    EXPECT_EQ(p, nullptr) << kStructureClasses[i].name;
    // Releases whatever a wrong non-null result made, so that one failure does not also show up as
    // a leak.
    MxDelete(p);
  }
  for (int32_t id : {0, 1, 604, 9999, 32801, 0x7FFFFFFF, -1, -631})
    EXPECT_EQ(OpcUaStructureFactory::CreateByEncodingId(id), nullptr) << id;
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

TEST(StructureIdentity, FactoryGivesNullWhenMemoryRunsOut) {
  // The next allocation fails; 631 is ReadRequest's encoding id (see below), so the factory's own
  // allocation is the one refused.
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(OpcUaStructureFactory::CreateByEncodingId(631), nullptr);
  // The second call succeeds, showing the injected failure hits one allocation only.
  Owned after(OpcUaStructureFactory::CreateByEncodingId(631));
  EXPECT_NE(after, nullptr);
}

// Construction order: base and members first, then the class's own ids.
TEST(StructureIdentity, EmbeddedAndDerivedObjectsKeepTheirOwnIds) {
  ReadRequest rr;
  EXPECT_EQ(rr.GetTypeId(), 629u);
  EXPECT_EQ(rr.GetBinaryEncodingId(), 631u);
  // The embedded RequestHeader member keeps its own ids (389 and 391) inside the ReadRequest.
  EXPECT_EQ(rr.RequestHeader.GetTypeId(), 389u);
  EXPECT_EQ(rr.RequestHeader.GetBinaryEncodingId(), 391u);
  StructureDefinition sd;
  EXPECT_EQ(sd.GetTypeId(), 99u);
  EXPECT_EQ(sd.GetBinaryEncodingId(), 122u);
  EnumDefinition ed;
  EXPECT_EQ(ed.GetBinaryEncodingId(), 123u);
  ObjectNode on;
  EXPECT_EQ(on.GetTypeId(), 261u);
  // Viewed as its base Node the object still reports 261, so the derived class's ids replace the
  // base's.
  EXPECT_EQ(static_cast<Node&>(on).GetTypeId(), 261u);
  // The TypeId is also available as a class constant without an object.
  EXPECT_EQ(SessionlessInvokeResponseType::kTypeId, 20999u);
}

TEST(StructureIdentity, EnumerationsThatStartAtOneDefaultToOne) {
  EXPECT_EQ(UpdateDataDetails().PerformInsertReplace, 1);
  EXPECT_EQ(UpdateEventDetails().PerformInsertReplace, 1);
  EXPECT_EQ(UpdateStructureDataDetails().PerformInsertReplace, 1);
  EXPECT_EQ(ModificationInfo().UpdateType, 1);
  EXPECT_EQ(IdentityMappingRuleType().CriteriaType, 1);
  // Every other enumeration starts at 0.
  EXPECT_EQ(ReadRequest().TimestampsToReturn, 0);
  // A Boolean field likewise defaults to 0.
  EXPECT_EQ(DeleteRawModifiedDetails().IsDeleteModified, 0);
}

}  // namespace
