// JSON export of the device object: the JSON text of a value of a named data type, and
// the description of a type by the attributes that a filter names, for the type itself
// and for every member reached through structures and arrays (keyed by member path).
#include <cstring>

#include "module/base/mx_format.h"
#include "watchserver/lnk_json_out.h"
#include "watchserver/lnk_json_value.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Capacity of the member path, not counting its terminator: m_path holds kPathSize + 1 chars.
constexpr size_t kPathSize = 255;
constexpr size_t kBoundsPiece = 23;  // "[" or ",", two 32-bit bounds and ".."
// Walk fails past this depth. This bounds the recursion when types contain each other through a
// longer cycle, which the element != type and itemType != type checks cannot see.
constexpr int kMaxWalkDepth = 32;

// A type name that the table need not hold: a plain type has no members or attributes.
bool IsPlainName(const char* name, size_t length) {
  // A name must fit with its terminator in the 64-byte copy, so lengths of 0 or 64 and above are
  // never plain.
  if (length == 0 || length >= 64) return false;
  char text[64];
  std::memcpy(text, name, length);
  text[length] = 0;
  return LnkPlainType_IdFromName(text) != 65;
}

// The description walk of WriteTypeJson.
class TypeDescription {
 public:
  TypeDescription(IJsonSaxWriter* w, const CLnkSymbolData* data, const char* filter)
      : m_w(w), m_data(data), m_filter(filter) {}

  // The type's own matching attributes come first, with no path key, then its members' attributes.
  // The object opens only at the first match, so a type with no match anywhere writes null rather
  // than an empty object.
  MxResult Describe(const LnkDataTypeEntry* type) {
    MxResult r = WriteMatches(type, false);
    if (MxSucceeded(r)) r = Walk(type, 0);
    if (MxFailed(r)) return r;
    return m_open ? m_w->EndObject() : m_w->Null();
  }

 private:
  // The attributes of `owner` that the filter names, in filter order; a member's go
  // into an object under its path.
  MxResult WriteMatches(const LnkDataTypeEntry* owner, bool member) {
    MxResult r = MX_OK;
    bool memberOpen = false;
    const char* name = m_filter;
    // The filter is a '|'-separated list of names, and empty pieces such as the middle of "a||b"
    // match nothing. Keys follow the filter's order, and every attribute that has a filter name is
    // written.
    while (MxSucceeded(r) && name != nullptr && *name != 0) {
      const char* bar = std::strchr(name, '|');
      const size_t length = bar != nullptr ? static_cast<size_t>(bar - name) : std::strlen(name);
      LnkAttribute a{};
      for (uint32_t k = 0; MxSucceeded(r) && length != 0 && owner->Attribute(k, &a); ++k) {
        if (a.nameLength != length || std::memcmp(a.name, name, length) != 0) continue;
        if (!m_open) {
          r = m_w->StartObject();
          m_open = true;
        }
        // A member's object, keyed by its path, opens only at its first match, so members without
        // matches leave no key.
        if (MxSucceeded(r) && member && !memberOpen) {
          r = m_w->Key(m_path);
          if (MxSucceeded(r)) r = m_w->StartObject();
          memberOpen = true;
        }
        if (MxSucceeded(r)) r = m_w->KeyString(a.name, a.value);
      }
      name = bar != nullptr ? bar + 1 : nullptr;
    }
    if (MxSucceeded(r) && memberOpen) r = m_w->EndObject();
    return r;
  }

  // The type named `name` (its absence fails unless it is a plain type: nothing to walk).
  MxResult Named(const char* name, size_t length, const LnkDataTypeEntry** out) {
    *out = m_data->FindDataType(name, length);
    // A missing but plain name succeeds with *out null, which the callers in Walk take as nothing
    // to descend into.
    return *out != nullptr || IsPlainName(name, length) ? MX_OK : MX_E_DATA_INVALID;
  }

  MxResult Walk(const LnkDataTypeEntry* type, int depth) {
    if (depth > kMaxWalkDepth) return MX_E_DATA_INVALID;
    // The path length on entry. It is restored on every normal exit so the next sibling builds
    // from the parent path. The early room failures skip the restore, but they end the whole
    // description.
    const size_t mark = m_length;
    MxResult r = MX_OK;
    // An array appends its bounds and then walks its element type under that path. For example,
    // member "arr" with bounds 0 and count 10 gives "arr[0..9]", and an element member x gives
    // "arr[0..9].x".
    if (type->DimensionCount() != 0) {
      for (uint32_t d = 0; d < type->DimensionCount(); ++d) {
        if (kPathSize - m_length < kBoundsPiece) return MX_E_DATA_INVALID;
        const LnkArrayBound b = type->Dimension(d);
        // The sum is done in 64 bits, so it cannot wrap. A count of 0 gives upper = lowerBound -
        // 1.
        const int64_t upper = int64_t(b.lowerBound) + int64_t(b.elementCount) - 1;
        m_length += MxSnprintf(m_path + m_length, kPathSize - m_length, "%c%ld..%ld", d == 0 ? '[' : ',',
                                  static_cast<long>(b.lowerBound), static_cast<long>(upper));
      }
      m_path[m_length++] = ']';
      m_path[m_length] = 0;
      const LnkDataTypeEntry* element = nullptr;
      r = Named(type->TypeName(), type->TypeNameLength(), &element);
      if (MxSucceeded(r) && element != nullptr && element != type) r = Walk(element, depth + 1);
    } else {
      for (uint32_t k = 0; MxSucceeded(r) && k < type->SubItemCount(); ++k) {
        const LnkDataTypeEntry* item = type->SubItem(k);
        const LnkDataTypeEntry* itemType = nullptr;
        r = Named(item->TypeName(), item->TypeNameLength(), &itemType);
        if (MxFailed(r)) break;
        // This leaves room for the '.', the name and the terminator.
        if (kPathSize - m_length < size_t(item->NameLength()) + 2) return MX_E_DATA_INVALID;
        if (m_length != 0) m_path[m_length++] = '.';
        std::memcpy(m_path + m_length, item->Name(), item->NameLength());
        m_length += item->NameLength();
        m_path[m_length] = 0;
        // A member's attributes are written before those of its nested members, so parents precede
        // children in declaration order.
        r = WriteMatches(item, true);
        if (MxSucceeded(r) && itemType != nullptr && itemType != type) r = Walk(itemType, depth + 1);
        m_length = mark;
        m_path[m_length] = 0;
      }
    }
    m_length = mark;
    m_path[m_length] = 0;
    return r;
  }

  IJsonSaxWriter* m_w;
  const CLnkSymbolData* m_data;
  const char* m_filter;
  bool m_open = false;
  char m_path[kPathSize + 1] = {};
  size_t m_length = 0;
};
}  // namespace

// Every failure after the writer check writes a null first, so the writer still holds one complete
// value, and then the error is returned. valueSize must equal the type's size exactly.
LnkError CLnkWatchServerR0::WriteValueJson(IJsonSaxWriter* writer, const char* typeName, uint32_t valueSize,
                                           const void* value) {
  if (writer == nullptr) return LnkErr::InvalidParam;
  LnkDataRef data(*this);
  const LnkDataTypeEntry* type =
      data.get() != nullptr && typeName != nullptr ? data.get()->FindDataType(typeName) : nullptr;
  if (type == nullptr) {
    MxIgnore(writer->Null(), "the error returned next is what counts");
    return LnkErr::NotFound;
  }
  if (valueSize != type->Size()) {
    MxIgnore(writer->Null(), "the error returned next is what counts");
    return LnkErr::InvalidWatchSize;
  }
  // The symbol data is locked only while the value is written. The lookup before it relies on the
  // LnkDataRef reference.
  LockSymbolData();
  const MxResult r = CLnkJsonValueWriter(data.get(), this, false)
                         .Write(writer, LnkJsonTypeOf(type), static_cast<const uint8_t*>(value), valueSize);
  UnlockSymbolData();
  if (MxFailed(r)) {
    MxIgnore(writer->Null(), "the error returned next is what counts");
    return LnkErr::DataInvalid;
  }
  return LnkErr::None;
}

LnkError CLnkWatchServerR0::WriteTypeJson(IJsonSaxWriter* writer, const char* typeName, const char* filter) {
  if (writer == nullptr) return LnkErr::InvalidParam;
  LnkDataRef data(*this);
  const LnkDataTypeEntry* type =
      data.get() != nullptr && typeName != nullptr ? data.get()->FindDataType(typeName) : nullptr;
  if (type == nullptr) {
    MxIgnore(writer->Null(), "the error returned next is what counts");
    return LnkErr::NotFound;
  }
  // A null filter becomes empty. An empty filter matches no attribute, so the description is null.
  TypeDescription description(writer, data.get(), filter != nullptr ? filter : "");
  return MxFailed(description.Describe(type)) ? LnkErr::DataInvalid : LnkErr::None;
}

LnkError CLnkWatchServerR0::GetValueJsonText(const char* typeName, uint32_t valueSize, const void* value,
                                             uint32_t* textSize, char* text) {
  // The JSON is built in a CLnkJsonOut first. When writing fails, the error returns before
  // anything is copied into text.
  CLnkJsonOut out(kLnkJsonMaxDecimalPlaces);
  const LnkError error = WriteValueJson(&out, typeName, valueSize, value);
  if (error != LnkErr::None) return error;
  // The copy's result, for example a textSize too small, becomes the LnkError that is returned.
  return MxLnkErrorOf(out.CopyString(text, textSize));
}

LnkError CLnkWatchServerR0::GetTypeJsonText(const char* typeName, const char* filter, uint32_t* textSize,
                                            char* text) {
  CLnkJsonOut out(kLnkJsonMaxDecimalPlaces);
  const LnkError error = WriteTypeJson(&out, typeName, filter);
  if (error != LnkErr::None) return error;
  return MxLnkErrorOf(out.CopyString(text, textSize));
}
