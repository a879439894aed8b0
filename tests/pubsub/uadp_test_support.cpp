/*
 * Builds UADP publishers and subscribers for the tests from short text specs, and reads back what
 * they send, log and decode. A field spec such as "int32x40" or "struct:Point" becomes a
 * UadpField; SetValue and GetValue move values between text and the field's image. Publisher and
 * Subscriber collect groups, then writers or readers, and Prepare hands the codec a config
 * pointing into them. Sent messages and log lines land in their vectors through callbacks. Key
 * material is derived from a seed, so both sides install equal keys. Call AddGroup before
 * AddWriter or AddReader, and Prepare after the last of them.
 */
#include "uadp_test_support.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

#include "fake_type_lookup.h"
#include "lnk_type_entry.h"
#include "pubsub/uadp_structure.h"
#include "table.h"
#include "tests/support/must.h"

// Entries are written as designated initializers of their spec.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace uadptest {

// Shared test clock in 100 ns ticks: the tests add 61 * 10000000 for 61 s and 1001 * 10000 for
// 1001 ms against a 1000 ms key lifetime.
int64_t Clock::now = 133862484300000000LL;

namespace {

// Empty items are dropped, so "a,,b" gives two parts, an empty text gives none, and a spec without
// 'x' yields one part and no dimensions.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// The context is the Publisher passed as sendContext. A failing sendResult set by a test is
// returned and nothing is recorded, which simulates a failed send. Otherwise the bytes are copied
// into sent. The last three arguments are ignored.
MxResult CaptureSend(void* context, const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t) {
  auto* p = static_cast<Publisher*>(context);
  if (MxFailed(p->sendResult)) return p->sendResult;
  p->sent.emplace_back(data, data + length);
  return MX_OK;
}

// Stores each line as its level, a space and the text, e.g. "1 Message below ..." as the tests
// compare them.
void CaptureLog(void* context, uint32_t level, const char* text) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(level) + " " + text);
}

// The structure types of the field specs and the member programs built for them.
struct TestStructures {
  dztest::FakeTypeLookup types;
  // Each built member program lives in its own block of 64-bit words and is kept as long as this
  // object.
  std::deque<std::vector<uint64_t>> blocks;
  TestStructures() {
    using dztest::BuildLnkEntry;
    using dztest::LnkMember;
    // Point: 8 bytes, INT x at offset 0 and DINT y at offset 4, leaving bytes 2 and 3 unused.
    types.Add("Point",
              BuildLnkEntry({.name = "Point", .size = 8, .typeId = 65,
                             .subItems = {LnkMember("x", "INT", 2, 0, 2), LnkMember("y", "DINT", 3, 4, 4)}}),
              5001, 2);
    // The enum member is given as a full entry spec because it needs its own type name and flags.
    dztest::LnkEntrySpec mode{.name = "mode", .typeName = "E_Mode", .size = 2, .offset = 44, .typeId = 2, .flags = 0x2000};
    // Motor: 48 bytes; the bit members take bits 0 and 1, the other members sit at byte offsets 8
    // to 44, and the last member ends at 46.
    types.Add("Motor",
              BuildLnkEntry({.name = "Motor", .size = 48, .typeId = 65,
                             .subItems = {LnkMember("on", "BOOL", 33, 0, 1, LnkGuid::Bit),
                                          LnkMember("ready", "BOOL", 33, 1, 1, LnkGuid::Bit),
                                          LnkMember("speed", "LREAL", 5, 8, 8),
                                          LnkMember("name", "STRING(7)", 30, 16, 8),
                                          LnkMember("label", "WSTRING(3)", 31, 24, 8),
                                          LnkMember("pos", "Point", 65, 32, 8),
                                          LnkMember("vals", "ARRAY [1..2] OF INT", 2, 40, 4, std::nullopt, {{1, 2}}),
                                          BuildLnkEntry(mode)}}),
              5002, 2);
  }
  // The field of a structure type: its descriptor turned into a member program.
  void Describe(const std::string& name, UadpField& f) {
    // Throws on any failure, so a bad structure name surfaces as an exception out of
    // ParseFieldSpec.
    LnkTypeInfo info;
    if (MxFailed(types.FindType(name.c_str(), &info))) throw std::runtime_error("unknown structure " + name);
    OpcUaFieldTypeDesc d;
    LnkTypeEntryView view = LnkReadTypeEntry(info.entry, info.entryLength);
    // All three sizes start at the structure's size before the descriptor is filled from the type
    // entry.
    d.elementSize = d.copySize = d.totalSize = view.size;
    if (MxFailed(LnkTypeToTypeDesc(&types, &d, info.entry, info.entryLength, 0, nullptr)))
      throw std::runtime_error("structure " + name + " not described");
    d.types = &types;
    uint32_t needed = 0;
    // First pass with no buffer only reports the bytes needed; the second fills a block of that
    // size and sets f.structure.
    if (MxFailed(UadpBuildStructure(d, nullptr, 0, &needed, nullptr))) throw std::runtime_error("not built: " + name);
    // The byte count is turned into 64-bit words, e.g. 40 bytes into 5 words.
    blocks.emplace_back(needed / 8);
    if (MxFailed(UadpBuildStructure(d, blocks.back().data(), needed, &needed, &f.structure)))
      throw std::runtime_error("not built: " + name);
    f.builtInType = kUaExtensionObject;
    f.conversion = UadpConversion::Structure;
    f.elementSize = view.size;
  }
};

// A function-local static: the types are registered and programs built on first use, then shared.
TestStructures& Structures() {
  static TestStructures s;
  return s;
}

// UTF-8 text into 16-bit units (valid text only: the tables write it).
std::vector<uint16_t> Utf16(const std::string& text) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    const int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += 1 + more;
    if (cp >= 0x10000) {
      out.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

// Reads little-endian 16-bit units and stops at the first zero unit. A high surrogate with a unit
// after it is combined with that unit. Each code point is written as 1 to 4 UTF-8 bytes, e.g. 0xE9
// as C3 A9.
std::string Utf8(const uint8_t* units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = units[2 * i] | (units[2 * i + 1] << 8);
    if (cp == 0) break;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + ((units[2 * i + 2] | (units[2 * i + 3] << 8)) - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

// The text is a type name followed by 'x'-separated dimensions. The name is looked up in the
// table, then as "struct:", "wstring" and "string" prefixes; anything else throws.
FieldSpec ParseFieldSpec(const std::string& text) {
  FieldSpec s;
  UadpField& f = s.field;
  std::vector<std::string> parts = Split(text, 'x');
  const std::string& t = parts[0];
  struct Entry { const char* name; uint8_t type; uint32_t size; UadpConversion conv; };
  // epoch keeps a 4-byte image sent as DateTime through UnixSeconds; wide keeps a 4-byte image
  // sent as Int64 through Widen32.
  static const Entry kTypes[] = {
      {"bool", kUaBoolean, 1, UadpConversion::Copy},      {"sbyte", kUaSByte, 1, UadpConversion::Copy},
      {"byte", kUaByte, 1, UadpConversion::Copy},         {"int16", kUaInt16, 2, UadpConversion::Copy},
      {"uint16", kUaUInt16, 2, UadpConversion::Copy},     {"int32", kUaInt32, 4, UadpConversion::Copy},
      {"uint32", kUaUInt32, 4, UadpConversion::Copy},     {"int64", kUaInt64, 8, UadpConversion::Copy},
      {"uint64", kUaUInt64, 8, UadpConversion::Copy},     {"float", kUaFloat, 4, UadpConversion::Copy},
      {"double", kUaDouble, 8, UadpConversion::Copy},     {"datetime", kUaDateTime, 8, UadpConversion::Copy},
      {"epoch", kUaDateTime, 4, UadpConversion::UnixSeconds}, {"wide", kUaInt64, 4, UadpConversion::Widen32},
  };
  bool found = false;
  for (const Entry& e : kTypes)
    if (t == e.name) {
      f.builtInType = e.type;
      f.elementSize = e.size;
      f.conversion = e.conv;
      found = true;
    }
  if (!found && t.rfind("struct:", 0) == 0) {
    Structures().Describe(t.substr(7), f);
    found = true;
  }
  if (!found && t.rfind("wstring", 0) == 0) {
    // WSTRING(n): n characters and the terminator, 16 bits each.
    f.builtInType = kUaString;
    f.conversion = UadpConversion::WideString;
    // wstring5 gives 2 * 5 + 2 = 12 bytes, the size of a WSTRING(5) symbol.
    f.elementSize = 2 * static_cast<uint32_t>(std::atoi(t.c_str() + 7)) + 2;
    found = true;
  }
  if (!found && t.rfind("string", 0) == 0) {
    f.builtInType = kUaString;
    f.conversion = UadpConversion::String;
    // stringN is N bytes with no extra byte for a terminator.
    f.elementSize = static_cast<uint32_t>(std::atoi(t.c_str() + 6));
    found = true;
  }
  if (!found) throw std::runtime_error("unknown field type " + t);
  f.dimensionCount = static_cast<uint32_t>(parts.size() - 1);
  for (uint32_t d = 0; d < f.dimensionCount; ++d) f.dimensions[d] = static_cast<uint32_t>(std::atoi(parts[d + 1].c_str()));
  // The field's image size is UadpFieldCapacity times the element size.
  f.totalSize = UadpFieldCapacity(f) * f.elementSize;
  return s;
}

std::vector<FieldSpec> ParseFields(const std::string& list) {
  std::vector<FieldSpec> out;
  for (const std::string& item : Split(list, ',')) out.push_back(ParseFieldSpec(item));
  return out;
}

// '/' separates array elements. Values past the capacity are ignored, and elements without a value
// keep their bytes. Integers are parsed with base 0, so "0x10" is accepted, and their low
// elementSize bytes are copied.
void SetValue(const UadpField& f, const std::string& text) {
  std::vector<std::string> parts = Split(text, '/');
  for (size_t i = 0; i < parts.size() && i < UadpFieldCapacity(f); ++i) {
    uint8_t* p = f.image + i * f.elementSize;
    const std::string& v = parts[i];
    if (f.conversion == UadpConversion::String) {
      std::memset(p, 0, f.elementSize);
      std::memcpy(p, v.data(), std::min<size_t>(v.size(), f.elementSize));
    } else if (f.conversion == UadpConversion::WideString) {
      std::memset(p, 0, f.elementSize);
      const std::vector<uint16_t> units = Utf16(v);
      // Unit k is stored only when both of its bytes fit (2k+1 < elementSize). A wstring3 element
      // of 8 bytes thus takes 4 units, and a 4-character text leaves no terminator.
      for (size_t k = 0; k < units.size() && 2 * k + 1 < f.elementSize; ++k) HopPutU16(p + 2 * k, units[k]);
    } else if (f.conversion == UadpConversion::Structure) {
      // The structure's image bytes in hex.
      const std::vector<uint8_t> bytes = dztest::Hex(v);
      std::memset(p, 0, f.elementSize);
      std::memcpy(p, bytes.data(), std::min<size_t>(bytes.size(), f.elementSize));
    } else if (f.builtInType == kUaFloat) {
      const float x = std::strtof(v.c_str(), nullptr);
      std::memcpy(p, &x, 4);
    } else if (f.builtInType == kUaDouble) {
      const double x = std::strtod(v.c_str(), nullptr);
      std::memcpy(p, &x, 8);
    } else {
      const int64_t x = std::strtoll(v.c_str(), nullptr, 0);
      std::memcpy(p, &x, f.elementSize);  // little-endian: the low bytes
    }
  }
}

// Elements are joined by '/'. Texts end at the first NUL or the element's end, and structures
// print as hex. %.9g and %.17g give floats and doubles enough digits to round-trip.
std::string GetValue(const UadpField& f) {
  std::string out;
  for (uint32_t i = 0; i < UadpFieldCapacity(f); ++i) {
    const uint8_t* p = f.image + i * f.elementSize;
    if (i != 0) out += "/";
    char text[64];
    if (f.conversion == UadpConversion::String) {
      out += std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.elementSize));
      continue;
    } else if (f.conversion == UadpConversion::WideString) {
      out += Utf8(p, f.elementSize / 2);
      continue;
    } else if (f.conversion == UadpConversion::Structure) {
      out += dztest::ToHex(p, f.elementSize);
      continue;
    } else if (f.builtInType == kUaFloat) {
      float x;
      std::memcpy(&x, p, 4);
      std::snprintf(text, sizeof text, "%.9g", x);
    } else if (f.builtInType == kUaDouble) {
      double x;
      std::memcpy(&x, p, 8);
      std::snprintf(text, sizeof text, "%.17g", x);
    } else {
      int64_t x = 0;
      std::memcpy(&x, p, f.elementSize);
      // Sign extension applies only to signed Copy fields under 8 bytes: an int16 holding 0xFFFE
      // is shifted left and back by 48 bits and prints -2. Unsigned and converted fields print as
      // stored.
      if (f.elementSize < 8 && f.builtInType != kUaBoolean && f.builtInType != kUaByte &&
          f.builtInType != kUaUInt16 && f.builtInType != kUaUInt32 && f.conversion == UadpConversion::Copy) {
        const int shift = 64 - 8 * static_cast<int>(f.elementSize);
        x = (x << shift) >> shift;  // sign-extend signed types
      }
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(x));
    }
    out += text;
  }
  return out;
}

// Layout: a 32-byte signing key, aesBits/8 bytes of encryption key, then a 4-byte nonce prefix; 52
// bytes for AES-128, 68 for AES-256. Bytes depend only on seed and index, so equal seeds give
// equal keys; seed 1 starts with byte 32.
std::vector<uint8_t> KeyMaterial(uint32_t aesBits, uint8_t seed) {
  std::vector<uint8_t> key(32 + aesBits / 8 + 4);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return key;
}

void InstallKeys(CMxTlsSecurity& sec, uint32_t aesBits, uint32_t token, uint8_t seed, uint32_t lifetimeMs,
                 uint32_t nextToken, uint8_t nextSeed) {
  // Key length selector 0 means 128-bit keys; any other aesBits selects 1.
  DZ_MUST(sec.SetPubSubKeyLengths(aesBits == 128 ? 0 : 1));
  const std::vector<uint8_t> k = KeyMaterial(aesBits, seed);
  SecurityKeySet* current = SecurityKeySetCreate(lifetimeMs, token, k.data(), static_cast<uint32_t>(k.size()));
  SecurityKeySet* next = nullptr;
  // A next key set is made only for a nonzero nextToken. It uses the same lifetime and is
  // installed together with the current set.
  if (nextToken != 0) {
    const std::vector<uint8_t> n = KeyMaterial(aesBits, nextSeed);
    next = SecurityKeySetCreate(lifetimeMs, nextToken, n.data(), static_cast<uint32_t>(n.size()));
  }
  DZ_MUST(sec.SetSecurityKeys(current, next));
}

Publisher::Publisher() {
  // Defaults to a UInt16 publisher id of 7; a test may change the number before Build or Prepare.
  DZ_MUST(security.Init(MxComPtr<IMxObjectServer>(), 0));
  config.publisherId.type = kUadpPublisherIdUInt16;
  config.publisherId.number = 7;
}

Publisher::~Publisher() {
  // The codec is released before the security contexts are freed, because config.security points
  // at this object's security.
  codec.Release();
  security.FreeContexts();
}

UadpWriterGroupSettings& Publisher::AddGroup(uint16_t id, uint32_t mask, uint8_t sec) {
  UadpWriterGroupSettings& g = groups.emplace_back();
  g.WriterGroupId = id;
  g.NetworkMessageContentMask = mask;
  g.SecurityMode = sec;
  return g;
}

Writer& Publisher::AddWriter(uint16_t id, const std::string& fields, uint32_t fieldMask, uint32_t dsmMask,
                             uint32_t keyFrameCount) {
  // The writer's fields are laid out back to back in one image and in an equally sized lastSent
  // buffer: "int32,double" makes 12 bytes, with the double at offset 4.
  Writer& w = writers.emplace_back();
  w.settings.DataSetWriterId = id;
  w.settings.DataSetFieldContentMask = fieldMask;
  w.settings.DataSetMessageContentMask = dsmMask;
  w.settings.KeyFrameCount = keyFrameCount;
  size_t total = 0;
  for (const FieldSpec& s : ParseFields(fields)) {
    w.fields.push_back(s.field);
    total += s.field.totalSize;
  }
  w.image.assign(total, 0);
  w.lastSent.assign(total, 0);
  size_t offset = 0;
  for (UadpField& f : w.fields) {
    f.image = w.image.data() + offset;
    f.lastSent = w.lastSent.data() + offset;
    offset += f.totalSize;
  }
  // The writer is counted into the most recent group, so a group must have been added first.
  ++groups.back().DataSetWriterCount;
  return w;
}

MxResult Publisher::Prepare(uint32_t maxMessageSize) {
  // Groups are copied into one contiguous array for the config. Entries are rebuilt on each call
  // and point into the writers, so Prepare follows the last AddWriter.
  groupArray.assign(groups.begin(), groups.end());
  entries.clear();
  for (Writer& w : writers) {
    UadpWriterEntry e;
    e.writer = &w.settings;
    e.fields = w.fields.data();
    e.fieldCount = static_cast<uint32_t>(w.fields.size());
    e.dataSet = &w.dataSet;
    entries.push_back(e);
  }
  config.maxMessageSize = maxMessageSize;
  config.groups = groupArray.data();
  config.groupCount = static_cast<uint32_t>(groupArray.size());
  config.entries = entries.data();
  config.entryCount = static_cast<uint32_t>(entries.size());
  config.security = &security;
  config.send = &CaptureSend;
  config.sendContext = this;
  config.log = &CaptureLog;
  config.logContext = &log;
  return codec.Prepare(config);
}

Subscriber::Subscriber() {
  // The subscriber's own publisher id is UInt16 1, distinct from the publishers' default of 7.
  DZ_MUST(security.Init(MxComPtr<IMxObjectServer>(), 0));
  config.ownPublisherId.type = kUadpPublisherIdUInt16;
  config.ownPublisherId.number = 1;
}

Subscriber::~Subscriber() {
  codec.Release();
  security.FreeContexts();
}

UadpReaderGroupSettings& Subscriber::AddGroup(uint8_t sec, uint32_t maxNetworkMessageSize) {
  UadpReaderGroupSettings& g = groups.emplace_back();
  g.SecurityMode = sec;
  g.MaxNetworkMessageSize = maxNetworkMessageSize;
  return g;
}

Reader& Subscriber::AddReader(uint16_t groupId, uint16_t writerId, const std::string& fields, uint64_t publisherId,
                              uint8_t publisherIdType) {
  Reader& r = readers.emplace_back();
  // The name is kept in the Reader so that settings.Name points at a string owned with it.
  r.name = "reader" + std::to_string(writerId);
  r.settings.Name = r.name.c_str();
  r.settings.WriterGroupId = groupId;
  r.settings.DataSetWriterId = writerId;
  r.settings.PublisherId.type = publisherIdType;
  r.settings.PublisherId.number = publisherId;
  // Reader fields share one image, laid out as for a writer, with no lastSent buffer.
  size_t total = 0;
  for (const FieldSpec& s : ParseFields(fields)) {
    r.fields.push_back(s.field);
    total += s.field.totalSize;
  }
  r.image.assign(total, 0);
  size_t offset = 0;
  for (UadpField& f : r.fields) {
    f.image = r.image.data() + offset;
    offset += f.totalSize;
  }
  // The reader is counted into the most recent group, so a group must have been added first.
  ++groups.back().DataSetReaderCount;
  return r;
}

// There is no send callback on this side. The decoded timestamp, picoseconds and sequence number
// go to the subscriber's members, so refused messages leave sequenceNumber at 0.
MxResult Subscriber::Prepare(uint32_t maxMessageSize) {
  groupArray.assign(groups.begin(), groups.end());
  entries.clear();
  for (Reader& r : readers) {
    UadpReaderEntry e;
    e.reader = &r.settings;
    e.fields = r.fields.data();
    e.fieldCount = static_cast<uint32_t>(r.fields.size());
    e.dataSet = &r.dataSet;
    entries.push_back(e);
  }
  config.maxMessageSize = maxMessageSize;
  config.groups = groupArray.data();
  config.groupCount = static_cast<uint32_t>(groupArray.size());
  config.entries = entries.data();
  config.entryCount = static_cast<uint32_t>(entries.size());
  config.security = &security;
  config.log = &CaptureLog;
  config.logContext = &log;
  config.timestampOut = &timestamp;
  config.picoSecondsOut = &picoSeconds;
  config.sequenceNumberOut = &sequenceNumber;
  return codec.Prepare(config);
}

// Walks the UADP header flags to the security header's offset and returns 0 when there is none or
// fewer than 7 bytes follow it. Bytes read past the end count as 0, so cut messages never index
// out of range. For the security tests' messages: flags and ExtendedFlags1 give 2, a UInt16
// PublisherId 4, GroupFlags 5, WriterGroupId and SequenceNumber 9, and a count of 1 plus one
// writer id 12.
size_t SecurityHeaderAt(const std::vector<uint8_t>& m) {
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < m.size() ? m[at++] : 0; };
  const uint8_t flags = byte();
  const uint8_t ext1 = (flags & 0x80) ? byte() : 0;
  const uint8_t ext2 = (ext1 & 0x80) ? byte() : 0;
  // The low three bits of ExtendedFlags1 choose a PublisherId of 1, 2 or 4 bytes; any other value
  // takes 8.
  if (flags & 0x10) at += (ext1 & 7) == 0 ? 1 : (ext1 & 7) == 1 ? 2 : (ext1 & 7) == 2 ? 4 : 8;
  if (ext1 & 0x08) at += 16;
  if (flags & 0x20) {
    const uint8_t group = byte();
    at += (group & 1 ? 2 : 0) + (group & 2 ? 4 : 0) + (group & 4 ? 2 : 0) + (group & 8 ? 2 : 0);
  }
  // The payload header is either 2 bytes (chunk bit of ExtendedFlags2) or a count byte, read in
  // place, plus 2 bytes per DataSetWriterId.
  if (flags & 0x40) at += (ext2 & 1) ? 2 : 1 + 2 * size_t(at < m.size() ? m[at] : 0);
  if (ext1 & 0x20) at += 8;
  if (ext1 & 0x40) at += 2;
  return (ext1 & 0x10) && at + 6 < m.size() ? at : 0;
}

// After the header come the security flags byte, a 4-byte token id at +1, the nonce length at +5
// and the nonce at +6. The last 4 bytes of an 8-byte nonce are read little-endian. It returns 0
// with no header, a shorter nonce or a cut message, which a real 0 cannot be told apart from.
uint32_t NonceSequenceNumber(const std::vector<uint8_t>& m) {
  const size_t at = SecurityHeaderAt(m);
  if (at == 0 || m[at + 5] < 8 || at + 6 + 8 > m.size()) return 0;
  const uint8_t* n = m.data() + at + 6 + 4;
  return uint32_t(n[0]) | uint32_t(n[1]) << 8 | uint32_t(n[2]) << 16 | uint32_t(n[3]) << 24;
}

}  // namespace uadptest
