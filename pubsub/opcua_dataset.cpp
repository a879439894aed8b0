/*
 * Runs one PubSub dataset as a component object. Parameters set its image area list, its name and
 * three encoded structures: metadata, target variables and published items. Going from Init to
 * Preop picks the parent and the name. Preop to SafeOp applies the parameter list, prefixes the
 * name with a connection parent's name and registers with a parent that answers the device
 * interface. SafeOp to Op allocates up to two image areas from the parent's process image. Once
 * areas exist, SetStateEvent writes the state into area 0. SetupHeaderFields must run before
 * WriteHeaderFields, which writes through the pointers it placed.
 */
#include "pubsub/opcua_dataset.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "module/base/timeout.h"
#include "module/messaging/hop_addr.h"
#include "module/object/mx_param_value.h"

namespace {
// Decodes into a fresh object and swaps it in only on success, so a failed decode leaves the
// member as it was. The offset starts at 0, and bytes left over after Decode are not checked.
template <typename T>
MxResult DecodeInto(T** member, const void* data, uint32_t length) {
  T* fresh = MxNew<T>();
  if (fresh == nullptr) return MX_E_NO_MEMORY;
  uint32_t offset = 0;
  const MxResult r = fresh->Decode(static_cast<const uint8_t*>(data), &offset, length);
  if (MxFailed(r)) {
    MxDelete(fresh);
    return r;
  }
  MxDelete(*member);
  *member = fresh;
  return MX_OK;
}

bool SameNodeId(const OpcUaNodeId& a, const OpcUaNodeId& b) { return a.Equals(b); }
}  // namespace

// The three structures start empty. If an allocation fails, the member stays null, and
// OnInitToPreop turns that into MX_E_NO_MEMORY.
COpcUaDataSet::COpcUaDataSet(const MxGuid& classId) : CMxComponentObject(classId) {
  m_pMeta = MxNew<DataSetMetaDataType>();
  m_pTargets = MxNew<TargetVariablesDataType>();
  m_pPublished = MxNew<PublishedDataItemsDataType>();
}

// FreeAreas runs first, while m_pImage is still held, so the areas go back to the process image
// before the other references are dropped.
COpcUaDataSet::~COpcUaDataSet() {
  FreeAreas();
  if (m_pParent != nullptr) m_pParent->Release();
  if (m_pDevice != nullptr) m_pDevice->Release();
  ModuleMemFree(m_pAreaList);
  ModuleMemFree(m_pNameText);
  MxDelete(m_pMeta);
  MxDelete(m_pTargets);
  MxDelete(m_pPublished);
}

// ParamAccess is answered by m_tools, which fills out on its own and returns before the AddRef
// below. That AddRef covers only the two interfaces this object casts itself to.
MxResult COpcUaDataSet::QueryInterfaceEx(const MxGuid& iid, void** out) {
  *out = nullptr;
  if (iid == OpcUaPsIids::DataSet)
    *out = static_cast<IOpcUaDataSet*>(this);
  else if (iid == OpcUaPsIids::PubSubObject)
    *out = static_cast<IOpcUaPubSubObject*>(this);
  else if (iid == MxIids::ParamAccess)
    return m_tools.Query(iid, out) ? MX_OK : MX_E_NOINTERFACE;
  else
    return MX_E_NOINTERFACE;
  AddRef();
  return MX_OK;
}

// Copies length bytes and adds a terminator, so text need not be NUL-terminated. A length of 0
// stores null, which GetName then returns. The old text is freed only after the copy succeeds.
MxResult COpcUaDataSet::SetNameText(const char* text, uint32_t length) {
  char* copy = nullptr;
  if (length != 0) {
    copy = static_cast<char*>(ModuleMemAlloc(length + 1ull));
    if (copy == nullptr) return MX_E_NO_MEMORY;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  ModuleMemFree(m_pNameText);
  m_pNameText = copy;
  return MX_OK;
}

// ---- parameters -----------------------------------------------------------------------------

uint32_t COpcUaDataSet::AreaEntry(uint32_t entry, uint32_t word) const {
  // Each area list entry is 16 bytes, read as four 32-bit words: word 1 is the area id and word 3
  // the area size. An entry past m_nAreaEntries reads as 0, so entry 1 of a one-entry list has
  // size 0.
  return entry < m_nAreaEntries ? HopGetU32(m_pAreaList + 16ull * entry + 4ull * word) : 0;
}

MxResult COpcUaDataSet::GetAreaPointer(uint32_t areaId, uint32_t offset, uint32_t* length, uint8_t** pointer,
                                       uint32_t flags) {
  // Only the first two entries can back an area, matching m_pArea. An id found in neither gives
  // MX_E_INVALID_PARAM.
  for (uint32_t e = 0; e < 2 && e < m_nAreaEntries; ++e)
    if (AreaEntry(e, 1) == areaId) return ::GetAreaPointer(m_pArea[e], AreaEntry(e, 3), offset, length, pointer, flags);
  return MX_E_INVALID_PARAM;
}

MxResult COpcUaDataSet::ImageAccess(bool write, uint32_t paramId, uint32_t* length, void* data) {
  // An image parameter id packs the area id in bits 24-29, a bit-access flag in bit 30 and an
  // offset in bits 0-23; in bit mode the offset counts bits. Example: 0xC1000013 is area 1, bit
  // 19, so byte 2 with mask 0x08.
  const uint32_t area = (paramId >> 24) & 0x3F;
  const bool bit = (paramId & 0x40000000u) != 0;
  const uint32_t offset = paramId & 0xFFFFFF;
  if (data == nullptr || length == nullptr) return MX_E_POINTER;
  // Bit access always moves one byte. Otherwise the caller's length is the request, and it reaches
  // GetAreaPointer through n.
  uint32_t n = bit ? 1 : *length;
  if (n == 0) return MX_E_SIZE;
  uint8_t* p = nullptr;
  const MxResult r = GetAreaPointer(area, bit ? offset / 8 : offset, &n, &p, 0);
  if (MxFailed(r)) return r;
  auto* bytes = static_cast<uint8_t*>(data);
  const uint8_t mask = static_cast<uint8_t>(1u << (paramId & 7));
  // A byte write copies the caller's bytes. In bit mode the bit is set when the first byte is
  // nonzero and cleared when it is zero.
  if (write) {
    if (!bit)
      std::memcpy(p, bytes, n);
    else if (bytes[0] != 0)
      p[0] |= mask;
    else
      p[0] &= static_cast<uint8_t>(~mask);
    return MX_OK;
  }
  // A read reports back its byte count: 1 in bit mode, else n as GetAreaPointer left it.
  if (bit) {
    bytes[0] = (p[0] & mask) != 0 ? 1 : 0;
    *length = 1;
  } else {
    std::memcpy(bytes, p, n);
    *length = n;
  }
  return MX_OK;
}

// A nonzero context is refused. Ids from 0x80000000 up are image accesses and go to ImageAccess as
// writes.
MxResult COpcUaDataSet::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  if (paramId >= 0x80000000u) {
    uint32_t n = length;
    return ImageAccess(true, paramId, &n, const_cast<void*>(data));
  }
  switch (paramId) {
    // The list is copied whole, but only length / 16 entries count: 40 bytes give 2 entries and 8
    // unused bytes. Length 0 empties the list.
    case OpcUaDsPid::ImageAreas: {
      uint8_t* copy = nullptr;
      if (length != 0) {
        copy = static_cast<uint8_t*>(ModuleMemAlloc(length));
        if (copy == nullptr) return MX_E_NO_MEMORY;
        std::memcpy(copy, data, length);
      }
      ModuleMemFree(m_pAreaList);
      m_pAreaList = copy;
      m_nAreaEntries = length / 16;
      return MX_OK;
    }
    case OpcUaDsPid::Name: {
      // The device keys its dataset map by this text: a registered dataset is entered
      // again under its new name.
      if (m_pDevice == nullptr) return SetNameText(static_cast<const char*>(data), length);
      MxIgnore(m_pDevice->UnregisterDataSet(static_cast<IOpcUaDataSet*>(this)), "teardown: nothing left to undo");
      MxResult r = SetNameText(static_cast<const char*>(data), length);
      const MxResult r2 = m_pDevice->RegisterDataSet(static_cast<IOpcUaDataSet*>(this));
      if (MxSucceeded(r)) r = r2;
      // If re-registration fails, the device reference is dropped, so OnSafeopToPreop will not
      // unregister later. A failure to store the name takes precedence over r2 as the returned
      // result.
      if (MxFailed(r2)) {
        m_pDevice->Release();
        m_pDevice = nullptr;
      }
      return r;
    }
    case OpcUaDsPid::MetaData: return DecodeInto(&m_pMeta, data, length);
    case OpcUaDsPid::TargetVariables: return DecodeInto(&m_pTargets, data, length);
    case OpcUaDsPid::PublishedData: return DecodeInto(&m_pPublished, data, length);
    // Managed and Custom each take exactly one byte, stored as given.
    case OpcUaDsPid::Managed:
      if (length != 1) return MX_E_SIZE;
      m_bManaged = *static_cast<const uint8_t*>(data);
      return MX_OK;
    case OpcUaDsPid::Custom:
      if (length != 1) return MX_E_SIZE;
      m_bCustom = *static_cast<const uint8_t*>(data);
      return MX_OK;
    // Unknown ids with bit 0x8000 set are answered with MX_S_NOTHING_DONE instead of
    // MX_E_PARAM_NOT_SERVED.
    default: return (paramId & 0x8000u) != 0 ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
  }
}

MxResult COpcUaDataSet::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (context != 0) return MxModuleError(LnkErr::GroupNotServed);
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  // Image reads need the caller's buffer in *data and its size in *length. On return, *length
  // holds the bytes read.
  if (paramId >= 0x80000000u) {
    if (*data == nullptr) return MX_E_POINTER;
    return ImageAccess(false, paramId, length, *data);
  }
  // Only the area list, the name and the two flags are readable here. The three encoded structures
  // can be set but fall through to the default.
  switch (paramId) {
    case OpcUaDsPid::ImageAreas: return GetParamValue(m_pAreaList, m_nAreaEntries * 16, length, data);
    case OpcUaDsPid::Name:
      return GetParamValue(m_pNameText, m_pNameText != nullptr ? static_cast<uint32_t>(std::strlen(m_pNameText)) : 0, length,
                     data);
    case OpcUaDsPid::Managed: return GetParamValue(&m_bManaged, 1, length, data);
    case OpcUaDsPid::Custom: return GetParamValue(&m_bCustom, 1, length, data);
    default: return MX_E_PARAM_NOT_SERVED;
  }
}

// ---- dataset interface ------------------------------------------------------------------------

uint32_t COpcUaDataSet::GetFieldCount() {
  // Count is signed; clamping makes a negative count read as 0 fields.
  return m_pMeta->Fields.Count() > 0 ? static_cast<uint32_t>(m_pMeta->Fields.Count()) : 0;
}

MxResult COpcUaDataSet::GetField(uint32_t index, FieldMetaData** field) {
  if (field == nullptr || index >= GetFieldCount()) return MX_E_INVALID_PARAM;
  *field = m_pMeta->Fields.At(index);
  return MX_OK;
}

// Searches for the field's DataType node id in the structure descriptions, then the simple ones,
// then the enum ones; the first match wins. A structure hit hands out its StructureDefinition
// member, while the other two hand out the description entry itself.
MxResult COpcUaDataSet::GetFieldDataType(uint32_t index, OpcUaExtensionObject** description) {
  if (description == nullptr || index >= GetFieldCount()) return MX_E_INVALID_PARAM;
  const OpcUaNodeId& type = m_pMeta->Fields[index].DataType;
  for (int32_t i = 0; i < m_pMeta->StructureDataTypes.Count(); ++i)
    if (SameNodeId(m_pMeta->StructureDataTypes[i].DataTypeId, type)) {
      *description = &m_pMeta->StructureDataTypes[i].StructureDefinition;
      return MX_OK;
    }
  for (int32_t i = 0; i < m_pMeta->SimpleDataTypes.Count(); ++i)
    if (SameNodeId(m_pMeta->SimpleDataTypes[i].DataTypeId, type)) {
      *description = m_pMeta->SimpleDataTypes.At(static_cast<uint32_t>(i));
      return MX_OK;
    }
  for (int32_t i = 0; i < m_pMeta->EnumDataTypes.Count(); ++i)
    if (SameNodeId(m_pMeta->EnumDataTypes[i].DataTypeId, type)) {
      *description = m_pMeta->EnumDataTypes.At(static_cast<uint32_t>(i));
      return MX_OK;
    }
  return MX_E_NOT_FOUND;
}

MxResult COpcUaDataSet::GetFieldSource(uint32_t index, OpcUaExtensionObject** source) {
  if (source == nullptr) return MX_E_INVALID_PARAM;
  // m_bNoPublishedData, set in OnInitToPreop, picks the list: target variables when there is no
  // published data, published items otherwise.
  if (m_bNoPublishedData) {
    // Comparing as int64 keeps a large index from wrapping, and a negative count rejects every
    // index.
    if (int64_t(index) >= m_pTargets->TargetVariables.Count()) return MX_E_INVALID_PARAM;
    *source = m_pTargets->TargetVariables.At(index);
  } else {
    if (int64_t(index) >= m_pPublished->PublishedData.Count()) return MX_E_INVALID_PARAM;
    *source = m_pPublished->PublishedData.At(index);
  }
  return MX_OK;
}

// The state follows the flags in priority order: Disabled, then Paused, then Operational without
// error, else Error. Only Disable and Pause touch m_bDisabled and m_bPaused, each setting one and
// clearing the other. So once either has arrived, the state stays Disabled or Paused whatever
// events follow. An unknown event changes no flag but still recomputes the state.
void COpcUaDataSet::SetStateEvent(uint32_t event) {
  switch (event) {
    case OpcUaDsEvent::Disable: m_bDisabled = 1; m_bPaused = 0; break;
    case OpcUaDsEvent::Pause: m_bDisabled = 0; m_bPaused = 1; break;
    case OpcUaDsEvent::ErrorClear: m_bError = 0; break;
    case OpcUaDsEvent::ErrorSet: m_bError = 1; break;
    case OpcUaDsEvent::Operational: m_bOperational = 1; break;
    case OpcUaDsEvent::OperationalLost: m_bOperational = 0; m_bError = 1; break;
    default: break;
  }
  if (m_bDisabled)
    m_nState = OpcUaPsState::Disabled;
  else if (m_bPaused)
    m_nState = OpcUaPsState::Paused;
  else if (m_bOperational && !m_bError)
    m_nState = OpcUaPsState::Operational;
  else
    m_nState = OpcUaPsState::Error;
  // The state is written only when area 0 exists and holds at least 2 bytes.
  if (m_pArea[0] != nullptr && AreaEntry(0, 3) >= 2) HopPutU16(m_pArea[0], m_nState);
}

// Lays out the header fields in area 0 after the 2-byte state. A 64-bit timestamp goes at offset 8
// when mask bit 0x01 is set and the area holds 16 bytes. Then 16-bit picoseconds (0x02), sequence
// (0x20) and status (0x04) follow at the next even offsets. Mask 0x27 with size 22 places them at
// 8, 16, 18 and 20; mask 0x24 with size 6 puts sequence at 2 and status at 4. A field that does
// not fit stays null.
void COpcUaDataSet::SetupHeaderFields(uint32_t mask) {
  // A managed dataset returns before the pointers are cleared, so they keep whatever they held.
  if (m_bManaged) return;
  m_pTimestamp = m_pPicoseconds = m_pSequence = m_pStatus = nullptr;
  uint8_t* area = m_pArea[0];
  if (area == nullptr) return;
  const uint64_t size = AreaEntry(0, 3);
  uint64_t pos = 2;
  if ((mask & 0x01) != 0 && size >= 16) {
    m_pTimestamp = area + 8;
    pos = 16;
  }
  auto place16 = [&](uint32_t bit, uint8_t** field) {
    if ((mask & bit) == 0) return;
    const uint64_t at = (pos + 1) & ~1ull;
    if (at + 2 > size) return;
    *field = area + at;
    pos = at + 2;
  };
  place16(0x02, &m_pPicoseconds);
  place16(0x20, &m_pSequence);
  place16(0x04, &m_pStatus);
}

// One value feeds every field the mask selects. The timestamp takes all 64 bits and the 16-bit
// fields take the low 16 bits, so 0x12345 writes 0x2345. Fields that SetupHeaderFields left null
// are skipped.
void COpcUaDataSet::WriteHeaderFields(uint32_t mask, uint64_t value) {
  if (m_bManaged) return;
  if ((mask & 0x01) != 0 && m_pTimestamp != nullptr) HopPutU64(m_pTimestamp, value);
  const uint16_t v = static_cast<uint16_t>(value);
  if ((mask & 0x02) != 0 && m_pPicoseconds != nullptr) HopPutU16(m_pPicoseconds, v);
  if ((mask & 0x20) != 0 && m_pSequence != nullptr) HopPutU16(m_pSequence, v);
  if ((mask & 0x04) != 0 && m_pStatus != nullptr) HopPutU16(m_pStatus, v);
}

// Name and Managed never count as changed. Custom is changed unless the new value is the same
// single byte. MetaData is changed when it fails to decode or its major version differs; the minor
// version is ignored.
bool COpcUaDataSet::HasChanged(uint32_t paramId, const uint8_t* data, uint32_t length) {
  switch (paramId) {
    case OpcUaDsPid::Name:
    case OpcUaDsPid::Managed: return false;
    case OpcUaDsPid::Custom: return length != 1 || data[0] != m_bCustom;
    case OpcUaDsPid::MetaData: {
      DataSetMetaDataType decoded;
      uint32_t offset = 0;
      return !(MxSucceeded(decoded.Decode(data, &offset, length)) &&
               decoded.ConfigurationVersion.MajorVersion == m_pMeta->ConfigurationVersion.MajorVersion);
    }
    case OpcUaDsPid::TargetVariables: {
      TargetVariablesDataType decoded;
      uint32_t offset = 0;
      // Undecodable target variables count as unchanged. Otherwise a different count, or a
      // different namespace index in the first entry, is a change.
      if (MxFailed(decoded.Decode(data, &offset, length))) return false;
      if (decoded.TargetVariables.Count() != m_pTargets->TargetVariables.Count()) return true;
      return decoded.TargetVariables.Count() > 0 && decoded.TargetVariables[0].TargetNodeId.NamespaceIndex() !=
                                                        m_pTargets->TargetVariables[0].TargetNodeId.NamespaceIndex();
    }
    case OpcUaDsPid::PublishedData: {
      PublishedDataItemsDataType decoded;
      uint32_t offset = 0;
      // Only a non-empty new list can be a change: when the current list is empty, or when its
      // first item's namespace index differs. For example, 3 items in namespace 2 replaced by 5 in
      // namespace 2 is no change.
      if (MxFailed(decoded.Decode(data, &offset, length))) return false;
      return decoded.PublishedData.Count() > 0 &&
             (m_pPublished->PublishedData.Count() <= 0 ||  // empty or the null array
              decoded.PublishedData[0].PublishedVariable.NamespaceIndex() !=
                  m_pPublished->PublishedData[0].PublishedVariable.NamespaceIndex());
    }
    default: return true;
  }
}

// ---- states --------------------------------------------------------------------------------

MxResult COpcUaDataSet::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  // The structures allocated in the constructor are checked here; the accessors dereference them
  // without checks.
  if (m_pMeta == nullptr || m_pTargets == nullptr || m_pPublished == nullptr) return MX_E_NO_MEMORY;
  MxResult r = CMxComponentObject::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  // A parent that is not there leaves the dataset on its own; one of another kind is refused.
  if (ParentId() != 0) r = GetParentOfKind(MxParentKind::PubSubDeviceOrConnection, &m_pParent);
  // Only an incompatible parent undoes the base step. Any other lookup result is overwritten by
  // the name step below.
  if (r == MxModuleError(LnkErr::Incompatible)) {
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
    return r;
  }
  // The name is the metadata's Name when it has one, else the object's own name.
  if (m_pMeta->Name.Size() > 0)
    r = SetNameText(m_pMeta->Name.Data(), static_cast<uint32_t>(m_pMeta->Name.Size()));
  else
    r = SetNameText(ObjectName(), static_cast<uint32_t>(std::strlen(ObjectName())));
  // Recomputed on each Init-to-Preop pass: a null or empty published list makes GetFieldSource use
  // the target variables.
  m_bNoPublishedData = m_pPublished->PublishedData.Count() <= 0 ? 1 : 0;
  if (MxFailed(r)) {
    if (m_pParent != nullptr) m_pParent->Release();
    m_pParent = nullptr;
    MxIgnore(CMxComponentObject::OnPreopToInit(), "the base's teardown cannot fail");
  }
  return r;
}

MxResult COpcUaDataSet::OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize) {
  // Parameters apply first, so the name and structures used below are the configured ones. Without
  // a parent, nothing more is done.
  MxResult r = ApplyParameterList(params, paramsSize);
  if (MxFailed(r) || m_pParent == nullptr) return r;
  IOpcUaPubSubConnection* connection = nullptr;
  if (MxSucceeded(m_pParent->QueryInterface(OpcUaPsIids::Connection, reinterpret_cast<void**>(&connection))) &&
      connection != nullptr) {
    // Under a connection, the name becomes parent name, underscore, own name: parent Conn1 with
    // name Temp gives Conn1_Temp.
    char parent[256] = {};
    MxIgnore(m_pParent->GetObjectName(parent, sizeof(parent)), "the buffer starts empty and stays so");
    char name[512];
    const int n = MxSnprintf(name, sizeof(name), "%s_%s", parent, m_pNameText != nullptr ? m_pNameText : "");
    connection->Release();
    // MxSnprintf's return can exceed the buffer, so the length is clamped to 511, the text
    // actually written.
    r = SetNameText(name, static_cast<uint32_t>(n < static_cast<int>(sizeof(name)) ? n : sizeof(name) - 1));
    if (MxFailed(r)) return r;
  }
  // Registration happens only when the parent answers the device interface. Any failure from here
  // on drops m_pDevice, so no later step unregisters.
  if (MxSucceeded(m_pParent->QueryInterface(OpcUaPsIids::Device, reinterpret_cast<void**>(&m_pDevice))) &&
      m_pDevice != nullptr) {
    r = m_pDevice->RegisterDataSet(static_cast<IOpcUaDataSet*>(this));
    // Metadata that names namespaces gets the device's, the table its indexes refer to.
    if (MxSucceeded(r) && m_pMeta->Namespaces.Count() > 0) {
      r = FillNamespaces();
      if (MxFailed(r))
        MxIgnore(m_pDevice->UnregisterDataSet(static_cast<IOpcUaDataSet*>(this)), "teardown: nothing left to undo");
    }
    if (MxFailed(r)) {
      m_pDevice->Release();
      m_pDevice = nullptr;
    }
  }
  return r;
}

// The device hands its namespace URIs to Visit, which resizes Namespaces and copies them; a count
// of 0 or less empties it. If resizing fails, the array is emptied and MX_E_NO_MEMORY is returned.
// If the device never calls Visit, result stays MX_OK and the array is unchanged.
MxResult COpcUaDataSet::FillNamespaces() {
  struct Copy final : IOpcUaNamespaceVisitor {
    explicit Copy(OpcUaArray<OpcUaString>& t) : target(t) {}
    void Visit(const OpcUaString* uris, int32_t count) override {
      result = target.Resize(count > 0 ? count : 0);
      for (int32_t i = 0; MxSucceeded(result) && i < count; ++i) target[i] = uris[i];
      if (MxFailed(result)) MxIgnore(target.Resize(0), "emptying cannot fail");
    }
    OpcUaArray<OpcUaString>& target;
    MxResult result = MX_OK;
  } copy(m_pMeta->Namespaces);
  const MxResult r = m_pDevice->GetNamespaceArray(&copy);
  if (MxFailed(r)) return r;
  return MxFailed(copy.result) ? MX_E_NO_MEMORY : MX_OK;
}

// For each of the first two entries with a nonzero size, AllocArea receives the size, word 0 and
// the area id. The process image is needed only when some size is nonzero. A missing image or a
// failed allocation frees every area already made and releases the image.
MxResult COpcUaDataSet::OnSafeopToOp() {
  if (m_pParent == nullptr) return MX_OK;
  if (MxFailed(m_pParent->QueryInterface(MxIids::ProcessImage, reinterpret_cast<void**>(&m_pImage))))
    m_pImage = nullptr;
  MxResult r = MX_OK;
  for (uint32_t e = 0; e < 2 && MxSucceeded(r); ++e) {
    if (AreaEntry(e, 3) == 0) continue;
    if (m_pImage == nullptr) {
      r = MX_E_NOINTERFACE;
      break;
    }
    r = m_pImage->AllocArea(AreaEntry(e, 3), AreaEntry(e, 0), AreaEntry(e, 1), &m_pArea[e]);
  }
  if (MxFailed(r)) FreeAreas();
  return r;
}

// Header pointers are cleared together with the areas because they point into area 0.
void COpcUaDataSet::FreeAreas() {
  for (uint8_t*& a : m_pArea) {
    if (a != nullptr && m_pImage != nullptr) MxIgnore(m_pImage->FreeArea(a), "teardown: nothing left to undo");
    a = nullptr;
  }
  m_pTimestamp = m_pPicoseconds = m_pSequence = m_pStatus = nullptr;
  if (m_pImage != nullptr) m_pImage->Release();
  m_pImage = nullptr;
}

// After leaving Op, SetStateEvent and SetupHeaderFields find area 0 null.
MxResult COpcUaDataSet::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) {
  FreeAreas();
  return MX_OK;
}

// Undoes the device registration made in OnPreopToSafeop.
MxResult COpcUaDataSet::OnSafeopToPreop() {
  if (m_pDevice != nullptr) {
    MxIgnore(m_pDevice->UnregisterDataSet(static_cast<IOpcUaDataSet*>(this)), "teardown: nothing left to undo");
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  m_pTimestamp = m_pPicoseconds = m_pSequence = m_pStatus = nullptr;
  return MX_OK;
}

// The area list is freed, so ImageAreas must be set again before areas can be allocated.
MxResult COpcUaDataSet::OnPreopToInit() {
  if (m_pParent != nullptr) m_pParent->Release();
  m_pParent = nullptr;
  ModuleMemFree(m_pAreaList);
  m_pAreaList = nullptr;
  m_nAreaEntries = 0;
  return CMxComponentObject::OnPreopToInit();
}

// The temporary reference keeps the new object alive across QueryInterface. The caller's reference
// comes from that query alone.
MxResult CreateOpcUaDataSet(const MxGuid& classId, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* obj = new (std::nothrow) COpcUaDataSet(classId);
  if (obj == nullptr) return MX_E_NO_MEMORY;
  obj->AddRef();
  const MxResult r = obj->QueryInterface(iid, out);
  obj->Release();
  return r;
}
