// Data-type dictionary: the three maps and the conversion between the binary form
// of structured values and the flat layout of task memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/opcua_rt_type_dictionary.h"
#include "tests/support/type_dictionary_probe.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/table.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

namespace {

using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;
using Dict = COpcUaRtTypeDictionary;

// Expected error results; the tests compare them through Word(), so a different failure code
// counts as a mismatch even when the call still fails.
constexpr MxResult kTaskTooSmall = MxModuleError(LnkErr::SizeWrong);
constexpr MxResult kBadData = MxModuleError(LnkErr::DataInvalid);
constexpr MxResult kNoMemory = MxModuleError(LnkErr::NoMemory);
constexpr MxResult kPoolFull = MxModuleError(LnkErr::NoMoreHandles);
constexpr MxResult kBadSwitch = MxModuleError(LnkErr::Aborted);

// "i=N", "ns=N;i=M", "ns=N;s=text", "ns=N;b=hex".
OpcUaNodeId Id(const std::string& text) {
  // A text without an "ns=" prefix keeps namespace 0. The identifier kind is chosen by the first
  // character after the prefix; any other character leaves the id as default-constructed.
  OpcUaNodeId id;
  uint16_t ns = 0;
  std::string rest = text;
  if (rest.rfind("ns=", 0) == 0) {
    size_t semi = rest.find(';');
    // The namespace digits run from index 3 up to the semicolon. For example, in "ns=2;i=5100" the
    // semicolon is at 4, so substr(3, 1) gives "2" and rest becomes "i=5100".
    ns = static_cast<uint16_t>(std::stoul(rest.substr(3, semi - 3)));
    rest = rest.substr(semi + 1);
  }
  // substr(2) skips the kind letter and its '=', so "i=12" gives the numeric identifier 12.
  if (rest[0] == 'i') id.SetNumeric(ns, static_cast<uint32_t>(std::stoul(rest.substr(2))));
  if (rest[0] == 's') {
    EXPECT_EQ(dztest::SetString(id, ns, rest.substr(2).c_str()), MX_OK);
  }
  if (rest[0] == 'b') {
    std::vector<uint8_t> b = Hex(rest.substr(2));
    EXPECT_EQ(id.SetByteString(ns, b.data(), static_cast<uint32_t>(b.size())), MX_OK);
  }
  return id;
}

// Hex with "hh*n" repetitions and the $FLAT/$FLATTASK fragments.
std::vector<uint8_t> HexWithMacros(const std::string& text) {
  // Macros match whole space-separated tokens only, so "$FLATTASK" never expands as "$FLAT" plus a
  // tail. They differ only in the String field: the task form has no 4-byte length, and the text
  // is followed by 78 bytes of 0xee.
  static const std::map<std::string, std::string> kMacros = {
      {"$FLAT", "01 3412 78563412 03000000 414243 000000000000f03f"},
      {"$FLATTASK", "01 3412 78563412 414243 ee*78 000000000000f03f"},
  };
  std::vector<uint8_t> out;
  size_t at = 0;
  // The input is split at single spaces; `at` jumps past each space, and the empty tokens left by
  // doubled or trailing spaces are skipped.
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(at, end - at);
    at = end + 1;
    if (token.empty()) continue;
    auto macro = kMacros.find(token);
    if (macro != kMacros.end()) {
      // The expansion goes back through this same function, so a macro body may itself use "hh*n"
      // repetitions.
      std::vector<uint8_t> m = HexWithMacros(macro->second);
      out.insert(out.end(), m.begin(), m.end());
      continue;
    }
    size_t star = token.find('*');
    if (star != std::string::npos) {
      // Only the first byte of the part before '*' is used, so "ee*78" appends 78 bytes of 0xee.
      uint8_t b = Hex(token.substr(0, star))[0];
      out.insert(out.end(), std::stoul(token.substr(star + 1)), b);
      continue;
    }
    std::vector<uint8_t> h = Hex(token);
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

// valueRank follows the OPC UA convention: -1 is a scalar and 1 a one-dimensional array. An empty
// dimensions list leaves the field's ArrayDimensions unset.
struct FieldSpec {
  const char* type;
  bool optional;
  int32_t valueRank = -1;
  std::vector<uint32_t> dimensions = {};
};

// structureType uses the OPC UA StructureType values the tables rely on: 0 is a plain structure, 1
// has optional fields, 2 is a union. Fields are named f0, f1, … in order.
StructureDefinition MakeStructure(int32_t structureType, std::vector<FieldSpec> fields) {
  StructureDefinition def;
  def.StructureType = structureType;
  EXPECT_EQ(def.Fields.Resize(static_cast<int32_t>(fields.size())), MX_OK);
  for (size_t i = 0; i < fields.size(); ++i) {
    StructureField& f = def.Fields[static_cast<uint32_t>(i)];
    EXPECT_EQ(f.Name.AssignCString(("f" + std::to_string(i)).c_str()), MX_OK);
    // The field's data type is parsed with Id, so nested, enum and self-referencing field types
    // are written in the same text form as the keys.
    f.DataType = Id(fields[i].type);
    f.ValueRank = fields[i].valueRank;
    if (!fields[i].dimensions.empty()) {
      EXPECT_EQ(f.ArrayDimensions.Resize(static_cast<int32_t>(fields[i].dimensions.size())), MX_OK);
      for (size_t k = 0; k < fields[i].dimensions.size(); ++k) f.ArrayDimensions.Data()[k] = fields[i].dimensions[k];
    }
    f.IsOptional = fields[i].optional ? 1 : 0;
  }
  return def;
}

// Each enum value equals its position, so {"Red", "Green", "Blue"} maps to 0, 1 and 2.
EnumDefinition MakeEnum(std::vector<const char*> names) {
  EnumDefinition def;
  EXPECT_EQ(def.Fields.Resize(static_cast<int32_t>(names.size())), MX_OK);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(def.Fields[static_cast<uint32_t>(i)].Name.AssignCString(names[i]), MX_OK);
    def.Fields[static_cast<uint32_t>(i)].Value = static_cast<int64_t>(i);
  }
  return def;
}

// The types of the conversion tables (see the header of type_dictionary_decode.txt).
void AddTableTypes(Dict& d) {
  // A failed ASSERT here returns only from this helper. gtest still records the fatal failure in
  // SetUp and skips the test body.
  StructureDefinition flat = MakeStructure(0, {{"i=1", false}, {"i=4", false}, {"i=7", false}, {"i=12", false},
                                               {"i=11", false}});
  // The default encoding id is also registered as an alias at the end, so ns=2;i=5100 resolves to
  // this same structure.
  flat.DefaultEncodingId = Id("ns=2;i=5100");
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=100"), flat), MX_OK);
  ASSERT_EQ(d.AddEnum(Id("ns=2;i=101"), MakeEnum({"Red", "Green", "Blue"})), MX_OK);
  // This structure nests the flat structure and the enum, so one decode walks a structure, an enum
  // and built-ins together.
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=102"), MakeStructure(0, {{"i=3", false},
                                                                {"ns=2;i=100", false},
                                                                {"ns=2;i=101", false},
                                                                {"i=8", false}})), MX_OK);
  // Type 1 with two optional fields; its encoded form starts with the mask whose bits select which
  // optional fields follow.
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=103"), MakeStructure(1, {{"i=6", false}, {"i=10", true}, {"i=5", true}})), MX_OK);
  // Type 2 is a union; its switch value picks one of the three fields, and a value past the field
  // count is rejected (see kBadSwitch below).
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=104"), MakeStructure(2, {{"i=6", false},
                                                                {"i=12", false},
                                                                {"ns=2;i=100", false}})), MX_OK);
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=105"), MakeStructure(0, {{"i=21", false}, {"i=4", false}})), MX_OK);
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=106"), MakeStructure(0, {{"i=15", false},
                                                                {"i=17", false},
                                                                {"i=20", false},
                                                                {"i=19", false},
                                                                {"i=4", false}})), MX_OK);
  // The field type is the structure itself, so decoding has to stop on this recursion rather than
  // follow it without end.
  ASSERT_EQ(d.AddStructure(Id("ns=2;s=Self"), MakeStructure(0, {{"i=3", false}, {"ns=2;s=Self", false}})), MX_OK);
  // The middle field is a fixed one-dimensional array of three elements, placed between two
  // scalars so both of its neighbours' offsets are checked.
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=107"),
                           MakeStructure(0, {{"i=4", false}, {"i=7", false, 1, {3}}, {"i=3", false}})), MX_OK);
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=108"), MakeStructure(0, {{"i=12", false, 1, {2}}})), MX_OK);
  // A rank-1 field with no dimensions, in contrast with the fixed-size arrays of 107 and 108.
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=109"), MakeStructure(0, {{"i=6", false, 1, {}}})), MX_OK);
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=110"), MakeStructure(0, {{"i=6", false, 2, {2, 2}}})), MX_OK);
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=111"), MakeStructure(0, {{"i=22", false}, {"i=6", false}})), MX_OK);
  ASSERT_EQ(d.AddStructure(Id("ns=2;i=112"), MakeStructure(0, {{"ns=2;i=103", false}, {"i=3", false}})), MX_OK);
  ASSERT_EQ(d.AddAlias(Id("ns=2;i=5100"), Id("ns=2;i=100")), MX_OK);
}

// One row of type_dictionary_decode.txt. encodedEnd and taskEnd are the offsets expected after the
// call; checkTask is false when the task column is "-", and roundTrip marks rows the encode test
// replays.
struct DecodeCase {
  int line;
  std::string type;
  uint32_t taskSize;
  std::vector<uint8_t> encoded;
  bool checkTask;
  std::vector<uint8_t> task;
  MxResult result;
  uint32_t encodedEnd;
  uint32_t taskEnd;
  bool roundTrip;
};

// Column order: type, task size, encoded bytes, expected task bytes or "-", result word, encoded
// end, task end, and "y" for a round trip.
std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases;
  for (const auto& row : LoadTable("type_dictionary_decode.txt")) {
    DecodeCase c;
    c.line = row.line;
    c.type = row[0];
    c.taskSize = static_cast<uint32_t>(Int(row[1]));
    c.encoded = HexWithMacros(row[2]);
    c.checkTask = row[3] != "-";
    if (c.checkTask) c.task = HexWithMacros(row[3]);
    // The result column holds the raw numeric word, so expected failures are written as their
    // codes rather than by name.
    c.result = MxResult::FromWord(static_cast<uint32_t>(Int(row[4])));
    c.encodedEnd = static_cast<uint32_t>(Int(row[5]));
    c.taskEnd = static_cast<uint32_t>(Int(row[6]));
    c.roundTrip = row[7] == "y";
    cases.push_back(c);
  }
  return cases;
}

class TypeDictionary : public ::testing::Test {
 protected:
  // Every fixture test starts from a fresh, initialised dictionary holding all the table types.
  void SetUp() override {
    ASSERT_EQ(dict.Init(), MX_OK);
    AddTableTypes(dict);
  }

  // Structures go through DecodeStructure, everything else through DecodeValue.
  // Inputs are exact-size heap copies so that a stray access shows under ASan.
  MxResult Decode(const DecodeCase& c, std::vector<uint8_t>& task, uint32_t encodedLength, uint32_t* taskOffset,
                  uint32_t* offset) {
    // Only the first encodedLength bytes are copied, so a read past the truncated input is a heap
    // overrun that ASan reports.
    std::vector<uint8_t> input(c.encoded.begin(), c.encoded.begin() + encodedLength);
    OpcUaNodeId type = Id(c.type);
    // Empty buffers are passed as null, so zero-length task or input areas also test the null
    // case.
    uint8_t* t = task.empty() ? nullptr : task.data();
    const uint8_t* in = input.empty() ? nullptr : input.data();
    *taskOffset = 0;
    *offset = 0;
    // Known structures, and any id outside namespace 0 that is not an enum, go to DecodeStructure.
    // This sends an unknown custom type to the structure path's error, while built-ins and enums
    // go through DecodeValue.
    if (dict.HasStructure(type) || (type.NamespaceIndex() != 0 && !dict.HasEnum(type)))
      return TypeDictionaryProbe::DecodeStructure(dict, type, t, taskOffset, static_cast<uint32_t>(task.size()), in, offset,
                                  encodedLength);
    return TypeDictionaryProbe::DecodeValue(dict, type, t, taskOffset, static_cast<uint32_t>(task.size()), in, offset, encodedLength);
  }

  Dict dict;
};

TEST_F(TypeDictionary, DecodesTableCases) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    // The 0xee fill makes any byte the decoder did not write visible in the task comparison.
    std::vector<uint8_t> task(c.taskSize, 0xee);
    uint32_t taskOffset = 0;
    uint32_t offset = 0;
    std::vector<uint8_t> input = c.encoded;
    OpcUaNodeId type = Id(c.type);
    // The count is read just before the decode, so any allocation made inside DecodeStructure or
    // DecodeValue changes it.
    uint64_t allocations = MxOsControl::AllocationCount();
    MxResult r = dict.HasStructure(type) || (type.NamespaceIndex() != 0 && !dict.HasEnum(type))
                     ? TypeDictionaryProbe::DecodeStructure(dict, type, task.empty() ? nullptr : task.data(), &taskOffset, c.taskSize,
                                            input.data(), &offset, static_cast<uint32_t>(input.size()))
                     : TypeDictionaryProbe::DecodeValue(dict, type, task.empty() ? nullptr : task.data(), &taskOffset, c.taskSize,
                                        input.data(), &offset, static_cast<uint32_t>(input.size()));
    EXPECT_EQ(MxOsControl::AllocationCount(), allocations);  // the cyclic path does not allocate
    EXPECT_EQ(r.Word(), c.result.Word());
    EXPECT_EQ(offset, c.encodedEnd);
    EXPECT_EQ(taskOffset, c.taskEnd);
    if (c.checkTask) {
      EXPECT_EQ(ToHex(task), ToHex(c.task));
    }
  }
}

// Every prefix of a good input fails and leaves both offsets where they were.
TEST_F(TypeDictionary, EveryTruncatedInputFails) {
  // Only successful rows are used; for a row with encodedEnd 5, prefixes of 0 to 4 bytes are
  // tried, and each must report DataInvalid with both offsets still at 0.
  for (const DecodeCase& c : DecodeCases()) {
    if (c.result != MX_OK) continue;
    for (uint32_t n = 0; n < c.encodedEnd; ++n) {
      SCOPED_TRACE("line " + std::to_string(c.line) + " prefix " + std::to_string(n));
      std::vector<uint8_t> task(c.taskSize, 0xee);
      uint32_t taskOffset = 0;
      uint32_t offset = 0;
      MxResult r = Decode(c, task, n, &taskOffset, &offset);
      EXPECT_EQ(r.Word(), kBadData.Word());
      EXPECT_EQ(offset, 0u);
      EXPECT_EQ(taskOffset, 0u);
    }
  }
}

// A task area one byte shorter than the value needs is refused, never overrun.
TEST_F(TypeDictionary, TaskAreaOneByteShortIsRefused) {
  for (const DecodeCase& c : DecodeCases()) {
    // Rows with taskEnd 0 write nothing to task memory, so there is no shorter area to try.
    if (c.result != MX_OK || c.taskEnd == 0) continue;
    SCOPED_TRACE("line " + std::to_string(c.line));
    std::vector<uint8_t> task(c.taskEnd - 1, 0xee);
    uint32_t taskOffset = 0;
    uint32_t offset = 0;
    // The full input is supplied, so the only thing lacking is task space, and the error must be
    // SizeWrong rather than DataInvalid.
    MxResult r = Decode(c, task, static_cast<uint32_t>(c.encoded.size()), &taskOffset, &offset);
    EXPECT_EQ(r.Word(), kTaskTooSmall.Word());
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(taskOffset, 0u);
  }
}

// Decoding into zeroed task memory and encoding it again gives the input back; an
// output buffer one byte short is refused.
TEST_F(TypeDictionary, EncodeReproducesDecodedInput) {
  for (const DecodeCase& c : DecodeCases()) {
    if (!c.roundTrip) continue;
    SCOPED_TRACE("line " + std::to_string(c.line));
    // The task starts zeroed rather than 0xee because encoding reads a String up to the first NUL
    // in its slot. With 0xee fill the decoded text would be followed by fill bytes and encode
    // longer than the input.
    std::vector<uint8_t> task(c.taskSize, 0);
    uint32_t taskOffset = 0;
    uint32_t offset = 0;
    ASSERT_EQ(Decode(c, task, static_cast<uint32_t>(c.encoded.size()), &taskOffset, &offset), MX_OK);

    OpcUaNodeId type = Id(c.type);
    // The output buffer is exactly encodedEnd bytes, so a correct encode ends exactly at its end
    // and any write past it shows under ASan.
    std::vector<uint8_t> out(c.encodedEnd);
    uint32_t outOffset = 0;
    taskOffset = 0;
    ASSERT_EQ(TypeDictionaryProbe::EncodeValue(dict, type, out.data(), &outOffset, static_cast<uint32_t>(out.size()), task.data(),
                               &taskOffset, c.taskSize, Dict::kStringSlot), MX_OK);
    EXPECT_EQ(outOffset, c.encodedEnd);
    EXPECT_EQ(taskOffset, c.taskEnd);
    EXPECT_EQ(ToHex(out), ToHex(std::vector<uint8_t>(c.encoded.begin(), c.encoded.begin() + c.encodedEnd)));

    // One byte less than the encoding needs must fail, and outOffset must stay at 0 rather than
    // show a partial write.
    std::vector<uint8_t> shortOut(c.encodedEnd - 1);
    outOffset = 0;
    taskOffset = 0;
    EXPECT_TRUE(MxFailed(TypeDictionaryProbe::EncodeValue(dict, type, shortOut.empty() ? nullptr : shortOut.data(), &outOffset,
                               static_cast<uint32_t>(shortOut.size()), task.data(), &taskOffset, c.taskSize,
                               Dict::kStringSlot)));
    EXPECT_EQ(outOffset, 0u);
  }
}

// Written Strings take the caller's slot size and run to the first NUL in it.
TEST_F(TypeDictionary, EncodesStringsFromTheCallersSlot) {
  // Each case is the slot contents, the slot size and the expected encoding. The task offset
  // always advances by the whole slot, whatever length the text has.
  struct Case {
    std::string task;
    uint32_t slot;
    std::string encoded;
  } cases[] = {
      {std::string("HELLO\0xyzw", 10), 10, "05000000 48454c4c4f"},
      {"ABCDEFGHIJ", 10, "0a000000 4142434445464748494a"},  // no NUL: the whole slot
      {std::string("\0AB", 3), 3, "00000000"},
  };
  // For "HELLO\0xyzw" the text stops at the NUL after five bytes, giving length 5 and "HELLO",
  // while the task offset still moves by 10. A leading NUL gives a zero-length String with no
  // bytes after the length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::vector<uint8_t> task(c.task.begin(), c.task.end());
    std::vector<uint8_t> out(64);
    uint32_t offset = 0;
    uint32_t taskOffset = 0;
    ASSERT_EQ(TypeDictionaryProbe::EncodeValue(dict, Id("i=12"), out.data(), &offset, 64, task.data(), &taskOffset,
                               static_cast<uint32_t>(task.size()), c.slot), MX_OK);
    EXPECT_EQ(taskOffset, c.slot);
    EXPECT_EQ(ToHex(out.data(), offset), ToHex(HexWithMacros(c.encoded)));
  }
  // A slot running past the task area is refused.
  std::vector<uint8_t> task(9, 'A');
  std::vector<uint8_t> out(64);
  uint32_t offset = 0;
  uint32_t taskOffset = 0;
  EXPECT_EQ((TypeDictionaryProbe::EncodeValue(dict, Id("i=12"), out.data(), &offset, 64, task.data(), &taskOffset,
                                                   9, 10)).Word(),
            kTaskTooSmall.Word());
}

// Encoding takes the mask and switch from task memory; a switch beyond the fields fails.
TEST_F(TypeDictionary, EncodesMaskAndSwitchFromTaskMemory) {
  // An absent field's slot is stepped over, whatever it holds.
  std::vector<uint8_t> task = HexWithMacros("02000000 07000000 eeeeeeee 3412");
  // Mask 2 sets only bit 1, so the first optional field (the Float) is absent and the second (the
  // UInt16) is present. The absent Float's four 0xee bytes are stepped over, giving 4+4+4+2 = 14
  // task bytes but only 10 encoded bytes.
  std::vector<uint8_t> out(32);
  uint32_t offset = 0;
  uint32_t taskOffset = 0;
  ASSERT_EQ(TypeDictionaryProbe::EncodeStructure(dict, Id("ns=2;i=103"), out.data(), &offset, 32, task.data(), &taskOffset, 14), MX_OK);
  EXPECT_EQ(ToHex(out.data(), offset), ToHex(HexWithMacros("02000000 07000000 3412")));
  EXPECT_EQ(taskOffset, 14u);

  // Switch 4 names a fifth choice in a union of three fields. The 96 zero bytes make the task area
  // 100 bytes, matching the size passed below, so the refusal comes from the switch and not from a
  // lack of task space.
  std::vector<uint8_t> badSwitch = HexWithMacros("04000000 00*96");
  offset = 0;
  taskOffset = 0;
  EXPECT_EQ((
                TypeDictionaryProbe::EncodeStructure(dict, Id("ns=2;i=104"), out.data(), &offset, 32, badSwitch.data(), &taskOffset, 100)).Word(),
            kBadSwitch.Word());
  EXPECT_EQ(offset, 0u);
}

// Decoded Variants land in task memory as their elements would; a task area one
// byte short is refused without a partial offset.
TEST_F(TypeDictionary, CopiesDecodedVariantsToTaskMemory) {
  // Columns: the encoded Variant, task size, expected task bytes and task end. The Variant is
  // decoded first, and that decode must consume the whole row.
  for (const auto& row : LoadTable("type_dictionary_variant.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    std::vector<uint8_t> encoded = HexWithMacros(row[0]);
    OpcUaVariant value;
    uint32_t offset = 0;
    ASSERT_EQ(value.Decode(encoded.data(), &offset, static_cast<uint32_t>(encoded.size())), MX_OK);
    ASSERT_EQ(offset, encoded.size());
    uint32_t taskSize = static_cast<uint32_t>(Int(row[1]));
    uint32_t taskEnd = static_cast<uint32_t>(Int(row[3]));
    std::vector<uint8_t> task(taskSize, 0xee);
    uint32_t taskOffset = 0;
    ASSERT_EQ(dict.VariantToTask(value, task.empty() ? nullptr : task.data(), &taskOffset, taskSize), MX_OK);
    EXPECT_EQ(taskOffset, taskEnd);
    EXPECT_EQ(ToHex(task), ToHex(HexWithMacros(row[2])));
    // A row whose Variant writes no task bytes has no shorter area to try.
    if (taskEnd == 0) continue;
    std::vector<uint8_t> shortTask(taskEnd - 1, 0xee);
    taskOffset = 0;
    EXPECT_EQ((dict.VariantToTask(value, shortTask.empty() ? nullptr : shortTask.data(),
                                                       &taskOffset, taskEnd - 1)).Word(),
              kTaskTooSmall.Word());
    EXPECT_EQ(taskOffset, 0u);
  }
}

// Task memory -> the Variant that Write and Call send; reading it back through
// VariantToTask gives the task bytes again (round trip column).
TEST_F(TypeDictionary, BuildsVariantsFromTaskMemory) {
  // Columns: type, array dimensions as a comma list or "-", task bytes, string slot, expected wire
  // bytes, result word, and "y" when VariantToTask must give the task bytes back.
  for (const auto& row : LoadTable("type_dictionary_to_variant.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    OpcUaNodeId type = Id(row[0]);
    std::vector<uint32_t> dims;
    if (row[1] != "-") {
      std::string d = row[1];
      // The dimension list is split at commas; for example "2,2" gives {2, 2}, and a "-" column
      // leaves dims empty so the value is a scalar.
      for (size_t at = 0; at < d.size();) {
        size_t comma = d.find(',', at);
        if (comma == std::string::npos) comma = d.size();
        dims.push_back(static_cast<uint32_t>(std::stoul(d.substr(at, comma - at))));
        at = comma + 1;
      }
    }
    std::vector<uint8_t> task = HexWithMacros(row[2]);
    uint32_t slot = static_cast<uint32_t>(Int(row[3]));
    MxResult expected = MxResult::FromWord(static_cast<uint32_t>(Int(row[5])));
    // TaskToVariant builds the Variant inside this scratch buffer; the 0xcc fill only marks bytes
    // it did not write.
    std::vector<uint8_t> scratch(512, 0xcc);
    OpcUaVariant value;
    uint32_t taskOffset = 0;
    MxResult r = dict.TaskToVariant(&value, type, static_cast<uint32_t>(dims.size()), dims.data(),
                                    task.empty() ? nullptr : task.data(), &taskOffset,
                                    static_cast<uint32_t>(task.size()), slot, scratch.data(),
                                    static_cast<uint32_t>(scratch.size()));
    ASSERT_EQ(r.Word(), expected.Word());
    // A failing build must leave the task offset at 0.
    if (expected != MX_OK) {
      EXPECT_EQ(taskOffset, 0u);
      continue;
    }
    // A successful build consumes the whole task row, so the rows hold exactly one value's task
    // bytes.
    EXPECT_EQ(taskOffset, task.size());
    std::vector<uint8_t> wire(512);
    uint32_t offset = 0;
    ASSERT_EQ(value.Encode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
    EXPECT_EQ(ToHex(wire.data(), offset), ToHex(HexWithMacros(row[4])));
    if (row[6] != "y") continue;
    // The read-back target starts zeroed so that String slots end in NULs, as they do in the task
    // rows.
    std::vector<uint8_t> back(task.size(), 0);
    uint32_t backOffset = 0;
    ASSERT_EQ(dict.VariantToTask(value, back.data(), &backOffset, static_cast<uint32_t>(back.size())), MX_OK);
    EXPECT_EQ(ToHex(back), ToHex(task));
  }
}

// A scratch buffer too small for the Variant is refused at every size below the need.
TEST_F(TypeDictionary, VariantScratchTooSmallIsRefused) {
  std::vector<uint8_t> task = HexWithMacros("$FLATTASK");
  // Sizes 0 to 31 must all be refused, so the Variant for ns=2;i=100 needs at least 32 scratch
  // bytes. Size 0 passes a null buffer; its one-byte vector exists only to avoid an empty vector.
  for (uint32_t n = 0; n < 32; ++n) {
    std::vector<uint8_t> scratch(n == 0 ? 1 : n);
    OpcUaVariant value;
    uint32_t taskOffset = 0;
    // 96 is the length of $FLATTASK: 1+2+4 bytes of scalars, a 3-byte text plus 78 bytes of fill,
    // and an 8-byte Double.
    EXPECT_EQ((dict.TaskToVariant(&value, Id("ns=2;i=100"), 0, nullptr, task.data(), &taskOffset,
                                                       96, Dict::kStringSlot, n == 0 ? nullptr : scratch.data(), n)).Word(),
              kBadData.Word())
        << n;
    EXPECT_EQ(taskOffset, 0u);
  }
}

// The keys differ in one respect each (namespace, numeric value, string length, identifier kind),
// and each gets a different field count, so a lookup that returns a neighbour's entry shows up as
// a wrong count.
TEST(TypeDictionaryMaps, AddsAndFindsByEveryIdentifierKind) {
  Dict d;
  ASSERT_EQ(d.Init(), MX_OK);
  const char* ids[] = {"ns=2;i=7", "ns=3;i=7", "i=7", "ns=2;s=Motor", "ns=2;s=MotorX", "ns=2;b=0102030405"};
  int32_t n = 1;
  for (const char* text : ids) {
    OpcUaNodeId key = Id(text);
    ASSERT_EQ(d.AddStructure(key, MakeStructure(0, std::vector<FieldSpec>(size_t(n), {"i=6", false}))), MX_OK) << text;
    ++n;
  }
  OpcUaNodeId guidId;
  // The Guid key lives only in the enum map, so the later HasStructure(guidId) must be false.
  MxGuid g{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  guidId.SetGuid(4, g);
  ASSERT_EQ(d.AddEnum(guidId, MakeEnum({"A", "B"})), MX_OK);

  n = 1;
  for (const char* text : ids) {
    StructureDefinition out;
    ASSERT_TRUE(TypeDictionaryProbe::GetStructure(d, Id(text), &out)) << text;  // a key built separately matches
    EXPECT_EQ(out.Fields.Count(), n) << text;
    EXPECT_FALSE(d.HasEnum(Id(text)));
    ++n;
  }
  // "Moto" is a prefix of a stored string key and ns=2;i=8 is one past a stored number; neither
  // may match.
  EXPECT_FALSE(d.HasStructure(Id("ns=2;s=Moto")));
  EXPECT_FALSE(d.HasStructure(Id("ns=2;i=8")));
  EXPECT_FALSE(d.HasStructure(guidId));
  EnumDefinition e;
  OpcUaNodeId guidAgain;
  guidAgain.SetGuid(4, g);
  ASSERT_TRUE(TypeDictionaryProbe::GetEnum(d, guidAgain, &e));
  ASSERT_EQ(e.Fields.Count(), 2);
  EXPECT_STREQ(e.Fields[1].Name.Data(), "B");

  // Aliases lead to either kind; an alias of nothing finds nothing.
  ASSERT_EQ(d.AddAlias(Id("ns=2;i=900"), Id("ns=2;s=Motor")), MX_OK);
  ASSERT_EQ(d.AddAlias(Id("ns=2;i=901"), guidAgain), MX_OK);
  ASSERT_EQ(d.AddAlias(Id("ns=2;i=902"), Id("ns=9;i=1")), MX_OK);
  StructureDefinition viaAlias;
  // The alias leads to the fourth key in ids, ns=2;s=Motor, which was given 4 fields.
  EXPECT_TRUE(TypeDictionaryProbe::GetStructureByAlias(d, Id("ns=2;i=900"), &viaAlias));
  EXPECT_EQ(viaAlias.Fields.Count(), 4);
  EXPECT_TRUE(TypeDictionaryProbe::GetEnumByAlias(d, Id("ns=2;i=901"), &e));
  // An alias to an enum does not resolve as a structure, and a plain structure key is not an
  // alias.
  EXPECT_FALSE(TypeDictionaryProbe::GetStructureByAlias(d, Id("ns=2;i=901"), &viaAlias));
  EXPECT_FALSE(TypeDictionaryProbe::GetStructureByAlias(d, Id("ns=2;i=902"), &viaAlias));
  EXPECT_FALSE(TypeDictionaryProbe::GetStructureByAlias(d, Id("ns=2;s=Motor"), &viaAlias));
}

// Entries are copies: the source may go away, a second add replaces the value.
TEST(TypeDictionaryMaps, HoldsCopiesAndReplaces) {
  Dict d;
  ASSERT_EQ(d.Init(), MX_OK);
  {
    // The key's string is switched to borrow text's buffer, and that buffer is overwritten after
    // the add. The later lookup by "Borrowed" succeeds only if the dictionary stored its own copy
    // of the key.
    OpcUaNodeId key;
    std::string text = "Borrowed";
    EXPECT_EQ(dztest::SetString(key, 2, "tmp"), MX_OK);
    OpcUaTypeProbe::StringId(key).AssignBorrowed(text.c_str());
    StructureDefinition def = MakeStructure(0, {{"ns=2;s=Inner", false}});
    ASSERT_EQ(d.AddStructure(key, def), MX_OK);
    text.assign("XXXXXXXX");  // the borrowed key text changes under the caller
  }
  StructureDefinition out;
  ASSERT_TRUE(TypeDictionaryProbe::GetStructure(d, Id("ns=2;s=Borrowed"), &out));
  ASSERT_EQ(out.Fields.Count(), 1);
  EXPECT_STREQ(out.Fields[0].DataType.StringId().Data(), "Inner");

  // Adding the same key again replaces the entry: the count stays 1 and the new type and fields
  // are returned.
  ASSERT_EQ(d.AddStructure(Id("ns=2;s=Borrowed"), MakeStructure(2, {{"i=1", false}, {"i=2", false}})), MX_OK);
  EXPECT_EQ(TypeDictionaryProbe::StructureCount(d), 1u);
  StructureDefinition replaced;
  ASSERT_TRUE(TypeDictionaryProbe::GetStructure(d, Id("ns=2;s=Borrowed"), &replaced));
  EXPECT_EQ(replaced.StructureType, 2);
  EXPECT_EQ(replaced.Fields.Count(), 2);
}

// Keys that share a bucket stay apart.
TEST(TypeDictionaryMaps, CollidingKeysStayApart) {
  Dict d;
  ASSERT_EQ(d.Init(), MX_OK);
  for (uint32_t i = 0; i < 20; ++i) {
    // Keys kBucketCount apart share a bucket, as checked on the next line. Each enum gets i+1
    // fields, so every key in the chain is told apart by its count.
    OpcUaNodeId key(2, 5 + i * Dict::kBucketCount);
    ASSERT_EQ(Dict::Bucket(key), Dict::Bucket(OpcUaNodeId(2, 5)));
    ASSERT_EQ(d.AddEnum(key, MakeEnum(std::vector<const char*>(i + 1, "x"))), MX_OK);
  }
  for (uint32_t i = 0; i < 20; ++i) {
    EnumDefinition e;
    ASSERT_TRUE(TypeDictionaryProbe::GetEnum(d, OpcUaNodeId(2, 5 + i * Dict::kBucketCount), &e));
    EXPECT_EQ(e.Fields.Count(), int32_t(i + 1));
  }
}

// A full pool refuses a new key and keeps what it holds; replacing still works.
TEST(TypeDictionaryMaps, FullPoolsRefuseNewKeys) {
  // Each pool is described by its capacity, an add, a lookup and a count, so one loop checks the
  // structure, enum and alias maps.
  struct Pool {
    const char* name;
    uint32_t capacity;
    std::function<MxResult(Dict&, uint32_t)> add;
    std::function<bool(Dict&, uint32_t)> has;
    std::function<uint32_t(Dict&)> count;
  };
  StructureDefinition def = MakeStructure(0, {{"i=6", false}});
  EnumDefinition en = MakeEnum({"A"});
  Pool pools[] = {
      {"structure", Dict::kStructureCapacity,
       [&](Dict& d, uint32_t i) { return d.AddStructure(OpcUaNodeId(1, i), def); },
       [](Dict& d, uint32_t i) { return d.HasStructure(OpcUaNodeId(1, i)); },
       [](Dict& d) { return TypeDictionaryProbe::StructureCount(d); }},
      {"enum", Dict::kEnumCapacity, [&](Dict& d, uint32_t i) { return d.AddEnum(OpcUaNodeId(1, i), en); },
       [](Dict& d, uint32_t i) { return d.HasEnum(OpcUaNodeId(1, i)); }, [](Dict& d) { return TypeDictionaryProbe::EnumCount(d); }},
      {"alias", Dict::kAliasCapacity,
       [](Dict& d, uint32_t i) { return d.AddAlias(OpcUaNodeId(1, i), OpcUaNodeId(1, 1)); },
       [](Dict& d, uint32_t i) {
         StructureDefinition s;
         return TypeDictionaryProbe::GetStructureByAlias(d, OpcUaNodeId(1, i), &s);
       },
       [](Dict& d) { return TypeDictionaryProbe::AliasCount(d); }},
  };
  for (Pool& p : pools) {
    SCOPED_TRACE(p.name);
    int64_t live = MxOsControl::LiveBlocks();
    {
      Dict d;
      ASSERT_EQ(d.Init(), MX_OK);
      // The structure at (1,1) is the target of every alias, so alias lookups succeed. In the
      // structure pool it also makes i=1 a replacement, so the count still ends at capacity.
      ASSERT_EQ(d.AddStructure(OpcUaNodeId(1, 1), def), MX_OK);
      for (uint32_t i = 1; i <= p.capacity; ++i) ASSERT_EQ(p.add(d, i), MX_OK) << i;
      EXPECT_EQ(p.add(d, p.capacity + 1), kPoolFull);
      EXPECT_EQ(p.count(d), p.capacity);
      EXPECT_FALSE(p.has(d, p.capacity + 1));
      EXPECT_TRUE(p.has(d, p.capacity));
      EXPECT_EQ(p.add(d, 1), MX_OK);  // replacing needs no new node
    }
    // The dictionary is destroyed at the closing brace, so equal block counts mean it freed every
    // node it allocated.
    EXPECT_EQ(MxOsControl::LiveBlocks(), live);
  }
}

// Each failing allocation of Init or of an addition is reported and leaks nothing;
// the maps keep what they held.
TEST(TypeDictionaryMaps, AllocationFailuresLeakNothing) {
  int64_t live = MxOsControl::LiveBlocks();
  // Each of the first three allocations of Init is made to fail in turn; Init must report
  // NoMemory, and a second Init on the same object must then succeed.
  for (uint64_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE("Init allocation " + std::to_string(k));
    Dict d;
    MxOsControl::FailAllocation(k);
    MxResult r = d.Init();
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(r.Word(), kNoMemory.Word());
    EXPECT_EQ(d.Init(), MX_OK);  // a later attempt completes the maps
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);

  Dict d;
  ASSERT_EQ(d.Init(), MX_OK);
  // The string-id field type and the description force deep copies, so an add makes several
  // allocations, each of which can fail.
  StructureDefinition def = MakeStructure(1, {{"ns=2;s=SomeType", false}, {"i=12", true}});
  EXPECT_EQ(def.Fields[0].Description.AssignCString("a description"), MX_OK);
  def.Fields[0].Description.mask = OpcUaLocalizedText::kHasText;
  EnumDefinition en = MakeEnum({"One", "Two"});
  OpcUaNodeId key = Id("ns=2;s=Key");
  OpcUaNodeId aliasTarget = Id("ns=2;s=Target");
  // All three adds use the same key in different maps; after the first successful call, each later
  // call is a replacement.
  std::vector<std::function<MxResult()>> adds = {
      [&] { return d.AddStructure(key, def); },
      [&] { return d.AddEnum(key, en); },
      [&] { return d.AddAlias(key, aliasTarget); },
  };
  for (size_t a = 0; a < adds.size(); ++a) {
    int64_t liveBefore = MxOsControl::LiveBlocks();
    uint64_t before = MxOsControl::AllocationCount();
    // The first, successful add measures how many allocations an add needs and how many blocks it
    // keeps; more than two are required for the failure loop to be meaningful.
    ASSERT_EQ(adds[a](), MX_OK);
    uint64_t needed = MxOsControl::AllocationCount() - before;
    ASSERT_GT(needed, 2u);
    int64_t held = MxOsControl::LiveBlocks() - liveBefore;
    // Each allocation of a replacement fails in turn. The live block count must not change, so the
    // failure frees what it took and keeps the old value.
    for (uint64_t k = 1; k <= needed; ++k) {
      SCOPED_TRACE("add " + std::to_string(a) + " allocation " + std::to_string(k));
      int64_t liveNow = MxOsControl::LiveBlocks();
      MxOsControl::FailAllocation(k);
      MxResult r = adds[a]();  // a replacement: the old value must survive a failure
      MxOsControl::FailAllocation(0);
      EXPECT_EQ(r.Word(), kNoMemory.Word());
      EXPECT_EQ(MxOsControl::LiveBlocks(), liveNow);
    }
    EXPECT_GT(held, 0);
  }
  // After all the failed replacements, the structure still holds its description, and only one
  // structure entry exists.
  StructureDefinition out;
  ASSERT_TRUE(TypeDictionaryProbe::GetStructure(d, key, &out));
  EXPECT_STREQ(out.Fields[0].Description.Data(), "a description");
  EXPECT_EQ(TypeDictionaryProbe::StructureCount(d), 1u);
}

// On a dictionary without Init, an add must fail and leave nothing to find.
TEST(TypeDictionaryMaps, AddBeforeInitFails) {
  Dict d;
  EXPECT_TRUE(MxFailed(d.AddStructure(OpcUaNodeId(1, 1), StructureDefinition())));
  EXPECT_FALSE(d.HasStructure(OpcUaNodeId(1, 1)));
}

}  // namespace
