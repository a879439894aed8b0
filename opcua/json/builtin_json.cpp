// JSON forms of the built-in value classes. Each WriteJson owns the writer
// reference it is given (see json_sax_writer.h) and releases it on every path.
#include <bit>

#include "opcua/json/json_sax_writer.h"
#include "opcua/json/json_text.h"
#include "opcua/types/opcua_types.h"
#include "os/le_bytes.h"

namespace {

// Writes one Variant element or scalar of a type with a JSON form, read from a
// value slot (the inline value, or one encoded element). False when the type has no
// form; *result then stays untouched.
bool WriteFixedScalar(IJsonSaxWriter* w, uint8_t type, const uint8_t* p, MxResult* result) {
  switch (type) {
    case kOpcUaTypeBoolean: *result = w->Bool(p[0] != 0); return true;
    case kOpcUaTypeSByte: *result = w->Int(static_cast<int8_t>(p[0])); return true;
    case kOpcUaTypeByte: *result = w->Uint(p[0]); return true;
    case kOpcUaTypeInt16: {
      const int16_t v = le::Get<int16_t>(p);
      *result = w->Int(v);
      return true;
    }
    case kOpcUaTypeUInt16: {
      const uint16_t v = le::Get<uint16_t>(p);
      *result = w->Uint(v);
      return true;
    }
    case kOpcUaTypeInt32: {
      const int32_t v = le::Get<int32_t>(p);
      *result = w->Int(v);
      return true;
    }
    case kOpcUaTypeUInt32: {
      const uint32_t v = le::Get<uint32_t>(p);
      *result = w->Uint(v);
      return true;
    }
    case kOpcUaTypeInt64: {
      const int64_t v = le::Get<int64_t>(p);
      *result = w->Int64(v);
      return true;
    }
    case kOpcUaTypeUInt64: {
      const uint64_t v = le::Get<uint64_t>(p);
      *result = w->Uint64(v);
      return true;
    }
    case kOpcUaTypeFloat: {
      const float v = le::Get<float>(p);
      *result = Json_PutDouble(w, static_cast<double>(v));
      return true;
    }
    case kOpcUaTypeDouble: {
      const double v = le::Get<double>(p);
      *result = Json_PutDouble(w, v);
      return true;
    }
    default: return false;
  }
}

// Width of a fixed-size element with a JSON form (0: none or not fixed).
uint32_t FixedWidth(uint8_t type) {
  switch (type) {
    case kOpcUaTypeBoolean:
    case kOpcUaTypeSByte:
    case kOpcUaTypeByte: return 1;
    case kOpcUaTypeInt16:
    case kOpcUaTypeUInt16: return 2;
    case kOpcUaTypeInt32:
    case kOpcUaTypeUInt32:
    case kOpcUaTypeFloat: return 4;
    case kOpcUaTypeInt64:
    case kOpcUaTypeUInt64:
    case kOpcUaTypeDouble: return 8;
    default: return 0;
  }
}

bool HasJsonForm(uint8_t type) {
  return FixedWidth(type) != 0 || type == kOpcUaTypeNull || type == kOpcUaTypeString || type == kOpcUaTypeNodeId;
}

// Elements of a decoded array, read from their encoded form (the Int32 count, then
// the elements). Every element is bounds-checked against the encoded bytes.
MxResult WriteEncodedElements(const JsonWriterPtr& w, uint8_t type, const uint8_t* raw,
                              uint32_t rawLength, int32_t count) {
  MxResult r = MX_OK;
  uint32_t at = 4;  // past the count
  const uint32_t width = FixedWidth(type);
  for (int32_t i = 0; i < count && MxSucceeded(r); ++i) {
    if (width != 0) {
      if (static_cast<uint64_t>(at) + width > rawLength) return kOpcUaBadData;
      WriteFixedScalar(w.Get(), type, raw + at, &r);
      at += width;
    } else if (type == kOpcUaTypeString) {
      OpcUaString s;
      r = s.Decode(raw, &at, rawLength);
      if (MxSucceeded(r)) r = s.WriteJson(JsonHandOn(w));
    } else if (type == kOpcUaTypeNodeId) {
      OpcUaNodeId n;
      r = n.Decode(raw, &at, rawLength);
      if (MxSucceeded(r)) r = n.WriteJson(JsonHandOn(w));
    } else {
      return MX_OK;  // no form: nothing to step over
    }
  }
  return r;
}

}  // namespace

MxResult OpcUaString::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  return w->String(m_data);
}

MxResult OpcUaLocalizedText::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  return w->String(m_data != nullptr ? m_data : "NULL");
}

MxResult OpcUaByteString::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  const uint32_t length = m_data != nullptr && m_length > 0 ? static_cast<uint32_t>(m_length) : 0;
  return w->BytesEx(m_data, length, true);
}

MxResult OpcUaStatusCode::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  return w->Uint(value);
}

MxResult OpcUaUInt32Mask::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  return w->Uint64(value);
}

MxResult OpcUaUInt16Mask::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  return w->Uint64(value);
}

// No JSON form: nothing is written.
MxResult OpcUaExpandedNodeId::WriteJson(IJsonSaxWriter* writer) const {
  JsonAdopt(writer);
  return MX_OK;
}
MxResult OpcUaDataValue::WriteJson(IJsonSaxWriter* writer) const {
  JsonAdopt(writer);
  return MX_OK;
}
MxResult OpcUaDiagnosticInfo::WriteJson(IJsonSaxWriter* writer) const {
  JsonAdopt(writer);
  return MX_OK;
}

// {"IdType": n, "Id": ..., "Namespace": ns}; a numeric identifier has no "IdType".
// A failing call ends the members; the object is still closed once it was opened,
// and the first failure is returned.
MxResult OpcUaNodeId::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  MxResult r = w->StartObject();
  if (MxFailed(r)) return r;
  switch (m_kind) {
    case kOpcUaIdString:
      r = w->KeyInt("IdType", 1);
      if (MxSucceeded(r)) r = w->KeyString("Id", StringId().Data());
      break;
    case kOpcUaIdNumeric:
      r = w->Key("Id");
      if (MxSucceeded(r)) r = w->Uint(m_id.numeric);
      break;
    case kOpcUaIdGuid:
      r = w->KeyInt("IdType", 2);
      if (MxSucceeded(r)) r = Json_WriteKeyGuid(w, "Id", m_id.guid);
      break;
    case kOpcUaIdByteString: {
      r = w->KeyInt("IdType", 3);
      if (MxSucceeded(r)) r = w->Key("Id");
      const uint8_t* data = ByteStringId().Data();
      const int32_t length = ByteStringId().Length();
      if (MxSucceeded(r)) r = w->Bytes(data, data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0);
      break;
    }
    default:
      break;
  }
  if (MxSucceeded(r) && m_namespace != 0) r = w->KeyInt("Namespace", m_namespace);
  const MxResult end = w->EndObject();
  return MxFailed(r) ? r : end;
}

// {"Type": id, "Body": value or [values], "Dimensions": [..]}.
MxResult OpcUaVariant::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  const uint8_t type = Type();
  MxResult r = w->StartObject();
  if (MxSucceeded(r)) r = w->Key("Type");
  if (MxSucceeded(r)) r = w->Uint(type);

  if (MxSucceeded(r) && !IsArray() && HasJsonForm(type)) {
    r = w->Key("Body");
    if (MxSucceeded(r)) {
      if (type == kOpcUaTypeNull) {
        r = w->Null();
      } else if (type == kOpcUaTypeString) {
        const auto* s = static_cast<const OpcUaString*>(m_value.ptr);
        r = s != nullptr ? s->WriteJson(JsonHandOn(w)) : w->String(nullptr);
      } else if (type == kOpcUaTypeNodeId) {
        const auto* n = static_cast<const OpcUaNodeId*>(m_value.ptr);
        r = n != nullptr ? n->WriteJson(JsonHandOn(w)) : w->Null();
      } else {
        WriteFixedScalar(w.Get(), type, m_value.bytes, &r);
      }
    }
  } else if (MxSucceeded(r) && IsArray()) {
    r = w->Key("Body");
    if (MxSucceeded(r)) r = w->StartArray();
    if (MxSucceeded(r) && HasJsonForm(type) && m_length > 0)
      r = WriteEncodedElements(w, type, RawValue(), RawValueLength(), m_length);
    if (MxSucceeded(r)) r = w->EndArray();
  }

  if (MxSucceeded(r) && DimensionCount() > 1) {
    r = w->Key("Dimensions");
    if (MxSucceeded(r)) r = Dimensions().WriteJson(JsonHandOn(w));
  }
  if (MxSucceeded(r)) r = w->EndObject();
  return r;
}

// The decoded body writes itself (its own object, or into the caller's with the
// nested flag set); without a body nothing is written.
MxResult OpcUaExtensionObject::WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  // A structure class without a writer of its own lands here with no body.
  const OpcUaExtensionObject* body = Body();
  if (body == nullptr || body == this) return MX_OK;
  return body->WriteJson(JsonHandOn(w), nested);
}

MxResult OpcUaTypedStructure::WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  if (m_body == nullptr) return MX_OK;
  return m_body->WriteJson(JsonHandOn(w), nested);
}

MxResult OpcUaUInt32Array::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  MxResult r = w->StartArray();
  if (MxFailed(r)) return r;
  if (m_data != nullptr)
    for (int32_t i = 0; i < m_count && MxSucceeded(r); ++i) r = w->Uint(m_data[i]);
  if (MxSucceeded(r)) r = w->EndArray();
  return r;
}

// Elements by the declared element type: DateTime as ISO 8601 strings, Double
// (and Duration) as numbers (NaN and the infinities as their texts), the 64-bit
// integers as numbers.
MxResult OpcUaScalar64Array::WriteJson(IJsonSaxWriter* writer) const {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  MxResult r = w->StartArray();
  if (MxFailed(r)) return r;
  if (m_data != nullptr) {
    for (int32_t i = 0; i < m_count && MxSucceeded(r); ++i) {
      const uint64_t bits = m_data[i];
      switch (elementType) {
        case kOpcUaTypeDouble: {
          r = Json_PutDouble(w.Get(), std::bit_cast<double>(bits));
          break;
        }
        case kOpcUaTypeDateTime: r = Json_WriteDateTime(w, static_cast<int64_t>(bits)); break;
        case kOpcUaTypeInt64: r = w->Int64(static_cast<int64_t>(bits)); break;
        case kOpcUaTypeUInt64: r = w->Uint64(bits); break;
        default: break;
      }
    }
  }
  if (MxSucceeded(r)) r = w->EndArray();
  return r;
}
