// Structure writers against exact JSON texts (tests/json/data/structure_json_cases.txt):
// each case is built here by name, written through the runtime's writer as its own
// object and nested into the caller's object, and both must give the expected text.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../support/table.h"
#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "structure_json_support.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

using dztest::JsonWriteCall;
using dztest::WriteDocument;

namespace {

constexpr int64_t kLeapTicks = 133537247991234567;  // 2024-02-29T23:59:59.1234567Z
// The first term plus twelve hours counted in ticks of ten million per second: 12 * 3600 *
// 10000000 = 432000000000 ticks are added.
constexpr int64_t kNoonTicks = 133485408000000000 + 12ll * 3600 * 10000000;  // 2024-01-01T12:00:00Z

// ASSERT_EQ returns only from this void helper, so on failure the builder goes on with the field
// left unassigned and the test is still marked failed.
void Text(OpcUaString& s, const char* t) { ASSERT_EQ(s.AssignCString(t), MX_OK); }
// Sets the text through the OpcUaString base, then replaces the whole mask with kHasText alone, so
// no locale is marked present and any earlier mask bits are dropped.
void Text(OpcUaLocalizedText& s, const char* t) {
  Text(static_cast<OpcUaString&>(s), t);
  s.mask = OpcUaLocalizedText::kHasText;
}

// A case: the value (kept alive by the holder) and its writer call.
struct Case {
  // Type-erased owner of the built value; the call below captures the same shared_ptr, so the
  // value lives as long as either copy of the case.
  std::shared_ptr<void> keep;
  JsonWriteCall call;
};
// Default-constructs T in a shared_ptr and lets the builder set some fields; every other field
// keeps its default-constructed value, and the expected texts rely on those defaults.
template <typename T>
Case Make(const std::function<void(T&)>& fill) {
  auto v = std::make_shared<T>();
  fill(*v);
  // The lambda captures v by value, so the value cannot be destroyed while the call is still held.
  return {v, [v](IJsonSaxWriter* w, uint8_t* n) { return v->WriteJson(w, n); }};
}
// Bodies for polymorphic members are made with the runtime allocator and passed to Reset with
// true; they are never freed in this file.
template <typename T>
T* Body() {
  return MxNew<T>();
}

// Built once, on the first call, as a function-local static. Each key must match the first column
// of a data-file row exactly. The builder runs again on every lookup, so every row gets a fresh
// value even when names repeat.
const std::map<std::string, std::function<Case()>>& Cases() {
  static const std::map<std::string, std::function<Case()>> cases = {
      {"ApplicationDescription uri only",
       [] {
         // Only the URI and ApplicationType 2 are set; the DiscoveryUrls list is resized to zero
         // explicitly.
         return Make<ApplicationDescription>([](auto& v) {
           Text(v.ApplicationUri, "urn:dev");
           v.ApplicationType = 2;
           ASSERT_EQ(v.DiscoveryUrls.Resize(0), MX_OK);
         });
       }},
      {"ApplicationDescription empty texts",
       [] {
         return Make<ApplicationDescription>([](auto& v) {
           // Texts that are assigned but empty, unlike the unassigned texts of the previous case,
           // so the row can tell an empty string from a null one.
           Text(v.ApplicationUri, "");
           Text(v.ApplicationName, "");
           ASSERT_EQ(v.DiscoveryUrls.Resize(1), MX_OK);
           Text(*v.DiscoveryUrls.At(0), "opc.tcp://h:4840");
         });
       }},
      {"DataSetMetaDataType",
       [] {
         return Make<DataSetMetaDataType>([](auto& v) {
           Text(v.Name, "ds");
           Text(v.Description, "d");
           ASSERT_EQ(v.Fields.Resize(1), MX_OK);
           Text(v.Fields.At(0)->Name, "f1");
           v.Fields.At(0)->BuiltInType = 6;
           v.Fields.At(0)->ValueRank = -1;
           v.Fields.At(0)->DataType.SetNumeric(0, 6);
           // The GUID is given in field order: one 32-bit part, two 16-bit parts, then eight
           // bytes.
           v.DataSetClassId = MxGuid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
           // 4294967295 is the top of the UInt32 range, so the row shows that all 32 bits are
           // written unsigned.
           v.ConfigurationVersion.MajorVersion = 4294967295u;
           v.ConfigurationVersion.MinorVersion = 2;
         });
       }},
      {"DataSetMetaDataType namespaces",
       [] {
         return Make<DataSetMetaDataType>([](auto& v) {
           // Only the namespace list is set; every other field keeps its default.
           ASSERT_EQ(v.Namespaces.Resize(2), MX_OK);
           Text(*v.Namespaces.At(0), "http://opcfoundation.org/UA/");
           Text(*v.Namespaces.At(1), "urn:x");
         });
       }},
      {"ResponseHeader plain",
       [] {
         return Make<ResponseHeader>([](auto& v) {
           // RequestHandle is at the UInt32 maximum, and ServiceResult has its top bit set.
           v.Timestamp = kLeapTicks;
           v.RequestHandle = 4294967295u;
           v.ServiceResult.value = 0x80340000u;
         });
       }},
      {"ResponseHeader with body",
       [] {
         return Make<ResponseHeader>([](auto& v) {
           v.Timestamp = kNoonTicks;
           ASSERT_EQ(v.StringTable.Resize(1), MX_OK);
           Text(*v.StringTable.At(0), "t");
           // The body of the polymorphic AdditionalHeader carries a negative numerator, -3, so a
           // signed value travels inside the header.
           auto* r = Body<RationalNumber>();
           r->Numerator = -3;
           r->Denominator = 4;
           v.AdditionalHeader.Reset(r, true);
         });
       }},
      {"BrowsePathTarget",
       [] {
         return Make<BrowsePathTarget>([](auto& v) {
           // TargetId wraps a NodeId; only its inner nodeId is set. RemainingPathIndex is at the
           // UInt32 maximum.
           v.TargetId.nodeId.SetNumeric(0, 85);
           v.RemainingPathIndex = 4294967295u;
         });
       }},
      {"WriteValue null IndexRange",
       [] {
         return Make<WriteValue>([](auto& v) {
           // IndexRange is never assigned, which is the null form the case name refers to.
           v.NodeId.SetNumeric(2, 7);
           v.AttributeId = 13;
         });
       }},
      {"WriteValue string NodeId without text",
       [] { return Make<WriteValue>([](auto& v) { EXPECT_EQ(v.NodeId.SetString(1, nullptr, 0), MX_OK); }); }},
      {"GetEndpointsRequest",
       [] { return Make<GetEndpointsRequest>([](auto& v) { v.RequestHeader.Timestamp = kNoonTicks; }); }},
      {"EnumField",
       [] {
         return Make<EnumField>([](auto& v) {
           // -9007199254740993 is -(2^53 + 1). A double would round it to -9007199254740992, so
           // the expected text shows whether all 64 bits survive.
           v.Value = -9007199254740993ll;
           Text(v.DisplayName, "Off");
           Text(v.Name, "Off");
         });
       }},
      {"PubSubConnectionDataType",
       [] {
         return Make<PubSubConnectionDataType>([](auto& v) {
           Text(v.Name, "c1");
           v.Enabled = 1;
           // The PublisherId variant holds a UInt16. WriterGroupId 65535 below is the top of the
           // UInt16 range.
           dztest::SetUInt16(v.PublisherId, 7);
           ASSERT_EQ(v.WriterGroups.Resize(1), MX_OK);
           auto& g = *v.WriterGroups.At(0);
           Text(g.Name, "g1");
           g.SecurityMode = 1;
           g.MaxNetworkMessageSize = 1472;
           g.WriterGroupId = 65535;
           // 0.5 and 2.75 are binary fractions and exact as doubles, so no rounding digits can
           // enter the text.
           g.PublishingInterval = 0.5;
           g.KeepAliveTime = 2.75;
         });
       }},
      {"KeyValuePair array",
       [] {
         // An array, not a structure: the holder keeps the OpcUaArray and the call goes to the
         // array's own WriteJson. Its text starts with '[', so ExactTexts writes it only as its
         // own document.
         auto a = std::make_shared<OpcUaArray<KeyValuePair>>();
         // EXPECT and not ASSERT, because this lambda returns a Case and gtest's ASSERT macros
         // compile only in functions that return void.
         EXPECT_EQ(a->Resize(2), MX_OK);
         Text(a->At(0)->Key, "a");
         // Two variant kinds side by side: Int32 -1 and Boolean true.
         dztest::SetInt32(a->At(0)->Value, -1);
         Text(a->At(1)->Key, "b");
         dztest::SetBoolean(a->At(1)->Value, true);
         return Case{a, [a](IJsonSaxWriter* w, uint8_t* n) { return a->WriteJson(w, n); }};
       }},
      {"ComplexNumberType",
       [] {
         return Make<ComplexNumberType>([](auto& v) {
           // 2.75 is 2 + 1/2 + 1/4, exact in float as well as double, so this case and the double
           // one start from the same exact values.
           v.Real = 2.75f;
           v.Imaginary = -2.75f;
         });
       }},
      {"DoubleComplexNumberType",
       [] {
         return Make<DoubleComplexNumberType>([](auto& v) {
           v.Real = 2.75;
           v.Imaginary = -2.75;
         });
       }},
      {"QuantityDimension",
       [] {
         return Make<QuantityDimension>([](auto& v) {
           v.MassExponent = -1;
           // -128 and 127 are the two ends of the signed 8-bit range.
           v.TimeExponent = -128;
           v.DimensionlessExponent = 127;
         });
       }},
      {"TimeZoneDataType",
       [] {
         return Make<TimeZoneDataType>([](auto& v) {
           // A negative Int16 offset with the daylight flag set.
           v.Offset = -60;
           v.DaylightSavingInOffset = 1;
         });
       }},
      {"SubscriptionDiagnosticsDataType",
       [] {
         return Make<SubscriptionDiagnosticsDataType>([](auto& v) {
           v.SessionId.SetNumeric(1, 5);
           // Priority 255 is the top of a byte, and NextSequenceNumber is the UInt32 maximum.
           v.Priority = 255;
           v.PublishingInterval = 0.5;
           v.PublishingEnabled = 1;
           v.NextSequenceNumber = 4294967295u;
         });
       }},
      {"ModifySubscriptionRequest",
       [] {
         return Make<ModifySubscriptionRequest>([](auto& v) {
           v.RequestHeader.Timestamp = kLeapTicks;
           v.SubscriptionId = 3;
           v.RequestedPublishingInterval = 0.5;
         });
       }},
      {"DeleteRawModifiedDetails",
       [] {
         return Make<DeleteRawModifiedDetails>([](auto& v) {
           // StartTime and EndTime use both tick constants, so one row covers a whole second and a
           // fractional leap-day time.
           v.NodeId.SetNumeric(0, 2258);
           v.StartTime = kNoonTicks;
           v.EndTime = kLeapTicks;
         });
       }},
      {"ObjectNode",
       [] {
         return Make<ObjectNode>([](auto& v) {
           v.NodeId.SetNumeric(0, 85);
           v.NodeClass = 1;
           Text(v.BrowseName, "Objects");
           // WriteMask and AccessRestrictions are each at the top of their unsigned range.
           v.WriteMask = 4294967295u;
           v.AccessRestrictions = 65535;
           v.EventNotifier = 1;
         });
       }},
      {"VariableNode",
       [] {
         return Make<VariableNode>([](auto& v) {
           v.NodeClass = 2;
           // The Value variant holds a Double; ArrayDimensions pairs a small count with the UInt32
           // maximum.
           dztest::SetDouble(v.Value, 0.25);
           v.DataType.SetNumeric(0, 11);
           v.ValueRank = -1;
           ASSERT_EQ(v.ArrayDimensions.Resize(2), MX_OK);
           *v.ArrayDimensions.At(0) = 3;
           *v.ArrayDimensions.At(1) = 4294967295u;
           v.MinimumSamplingInterval = 0.5;
           // 2147483648 is 0x80000000, only the top bit, which would turn negative if read as a
           // signed 32-bit value.
           v.AccessLevelEx = 2147483648u;
         });
       }},
      {"ReceiveQosPriorityDataType", [] { return Make<ReceiveQosPriorityDataType>([](auto&) {}); }},
      {"ReceiveQosDataType", [] { return Make<ReceiveQosDataType>([](auto&) {}); }},
      {"StatusResult", [] { return Make<StatusResult>([](auto& v) { v.StatusCode.value = 2147483648u; }); }},
      {"DataChangeNotification",
       [] { return Make<DataChangeNotification>([](auto& v) { ASSERT_EQ(v.DiagnosticInfos.Resize(3), MX_OK); }); }},
      {"MonitoredItemNotification",
       [] {
         return Make<MonitoredItemNotification>([](auto& v) {
           v.ClientHandle = 12;
           // Only the DataValue's source timestamp is set; the rest of the DataValue stays
           // default.
           v.Value.sourceTimestamp = kNoonTicks;
         });
       }},
      {"DatagramConnectionTransportDataType none",
       [] { return Make<DatagramConnectionTransportDataType>([](auto&) {}); }},
      {"DatagramConnectionTransportDataType url",
       [] {
         return Make<DatagramConnectionTransportDataType>([](auto& v) {
           // A NetworkAddressUrlDataType as the polymorphic DiscoveryAddress body; the "none" case
           // above leaves that member empty.
           auto* a = Body<NetworkAddressUrlDataType>();
           Text(a->Url, "opc.udp://239.0.0.1:4840");
           v.DiscoveryAddress.Reset(a, true);
         });
       }},
      {"FindServersRequest",
       [] { return Make<FindServersRequest>([](auto& v) { v.RequestHeader.Timestamp = kNoonTicks; }); }},
      {"HistoryReadValueId null IndexRange",
       [] { return Make<HistoryReadValueId>([](auto& v) { v.NodeId.SetNumeric(0, 2258); }); }},
      {"MonitoredItemCreateResult",
       [] {
         return Make<MonitoredItemCreateResult>([](auto& v) {
           v.MonitoredItemId = 1;
           v.RevisedSamplingInterval = 0.5;
           v.RevisedQueueSize = 10;
         });
       }},
      {"ReadAtTimeDetails",
       [] {
         return Make<ReadAtTimeDetails>([](auto& v) {
           // The date-time elements are raw 64-bit unsigned words, so the signed tick constants
           // are cast to uint64_t when stored.
           ASSERT_EQ(v.ReqTimes.Resize(2), MX_OK);
           *v.ReqTimes.At(0) = uint64_t(kNoonTicks);
           *v.ReqTimes.At(1) = uint64_t(kLeapTicks);
         });
       }},
      {"AxisInformation",
       [] {
         return Make<AxisInformation>([](auto& v) {
           Text(v.Title, "t");
           v.EURange.Low = -0.5;
           v.EURange.High = 2.75;
           // The element type is a 64-bit unsigned word, so the double 0.125 goes in by bit_cast;
           // a plain value conversion would store 0.
           ASSERT_EQ(v.AxisSteps.Resize(1), MX_OK);
           *v.AxisSteps.At(0) = std::bit_cast<uint64_t>(0.125);
         });
       }},
      {"UadpDataSetReaderMessageDataType",
       [] {
         return Make<UadpDataSetReaderMessageDataType>([](auto& v) {
           // GroupVersion, DataSetOffset and NetworkMessageContentMask are each at the top of
           // their unsigned range.
           v.GroupVersion = 4294967295u;
           v.DataSetOffset = 65535;
           v.DataSetClassId = MxGuid{0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
           v.NetworkMessageContentMask.value = 4294967295u;
           v.PublishingInterval = 0.5;
         });
       }},
  };
  return cases;
}

}  // namespace

TEST(StructureJsonCasesTest, ExactTexts) {
  // Each row has two columns: a builder name, then the exact JSON text expected.
  const auto rows = dztest::LoadTable("structure_json_cases.txt");
  // This checks only that the file has at least as many rows as there are builders, not that every
  // builder is used.
  ASSERT_GE(rows.size(), Cases().size());
  for (const auto& row : rows) {
    // A row without exactly two columns stops the test and reports its line.
    ASSERT_EQ(row.size(), 2u) << "line " << row.line;
    SCOPED_TRACE(row[0]);
    const auto it = Cases().find(row[0]);
    ASSERT_NE(it, Cases().end()) << "no builder for line " << row.line;
    // A fresh value is built for this row, and the holder keeps it alive until the end of the
    // iteration.
    const Case c = it->second();
    MxResult r = MX_E_FAIL;
    EXPECT_EQ(WriteDocument(c.call, false, &r), row[1]);
    EXPECT_EQ(r, MX_OK);
    // Nested, the same keys go into the object the caller has open. An array
    // is not nested: the caller wraps it in an object of its own text.
    if (row[1][0] == '{') {
      EXPECT_EQ(WriteDocument(c.call, true, &r), row[1]);
      EXPECT_EQ(r, MX_OK);
    }
  }
}

// Nested, a structure without fields writes nothing at all.
TEST(StructureJsonCasesTest, FieldlessStructureNestedWritesNothing) {
  dztest::FakeJsonWriter w;
  ReceiveQosDataType q;
  DataTypeDefinition d;
  // The flag starts at 1, meaning nested, and is set to 1 again before the second call because the
  // first writer clears it.
  uint8_t flag = 1;
  EXPECT_EQ(q.WriteJson(w.HandOn(), &flag), MX_OK);
  flag = 1;
  EXPECT_EQ(d.WriteJson(w.HandOn(), &flag), MX_OK);
  // Zero calls: not even an empty key or an empty object reaches the writer.
  EXPECT_EQ(w.Calls(), 0);
  EXPECT_EQ(flag, 0);
  // The count is back at one after both HandOn calls, so each writer released the reference it was
  // handed.
  EXPECT_EQ(w.Refs(), 1);
}
