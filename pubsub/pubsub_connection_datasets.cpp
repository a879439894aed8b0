// The connection's datasets: the records of the datasets in use, their fields
// resolved through the namespace providers into type descriptors and symbol
// locations, the dataset images and the task image the fields live in.
#include <cstring>
#include <new>

#include "module/base/mx_format.h"
#include "module/messaging/hop_addr.h"
#include "pubsub/opcua_provider.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/type_member.h"
#include "pubsub/uadp_structure.h"

namespace {
// Providers that answer at once report a server id below this.
constexpr uint32_t kFirstServerId = 128;

const OpcUaNodeId* FieldNode(IOpcUaDataSet* ds, uint32_t index) {
  OpcUaExtensionObject* source = nullptr;
  if (MxFailed(ds->GetFieldSource(index, &source)) || source == nullptr) return nullptr;
  if (source->GetBinaryEncodingId() == PublishedVariableDataType::kBinaryEncodingId)
    return &static_cast<PublishedVariableDataType*>(source)->PublishedVariable;
  if (source->GetBinaryEncodingId() == FieldTargetDataType::kBinaryEncodingId)
    return &static_cast<FieldTargetDataType*>(source)->TargetNodeId;
  return nullptr;
}

const char* NodeText(const OpcUaNodeId* node) {
  return node != nullptr && node->Kind() == kOpcUaIdString && node->StringId().Data() != nullptr
             ? node->StringId().Data()
             : "";
}
}  // namespace

// Looks the dataset up by its plain name first, then by the connection's object name joined to it
// with an underscore; for example, object "Conn1" and name "Temps" give "Conn1_Temps". If the
// composed name does not fit the 128-byte buffer, the function returns null instead of looking up
// a cut-off name.
IOpcUaDataSet* COpcUaPubSubConnection::FindDataSet(const char* name) {
  if (m_pDevice == nullptr || name == nullptr) return nullptr;
  IOpcUaDataSet* ds = m_pDevice->GetDataSet(name);
  if (ds != nullptr) return ds;
  char composed[128];
  const int n = MxSnprintf(composed, sizeof(composed), "%s_%s", ObjectName(), name);
  if (n < 0 || n >= static_cast<int>(sizeof(composed))) return nullptr;
  return m_pDevice->GetDataSet(composed);
}

// Releases the codec before it logs, so a caller can return this result directly from any point
// where an allocation failed.
MxResult COpcUaPubSubConnection::NoMemoryForCodec(const char* text) {
  ReleaseCodec();
  Log(OpcUaPsLog::Error, "%s", text);
  return MX_E_NO_MEMORY;
}

// Returns 0 on any failure. AllocDataSetInfo also treats 0 as an unused slot, so a dataset without
// an id is never picked up. The interface queried here is released before returning.
uint32_t COpcUaPubSubConnection::DataSetObjectId(IOpcUaDataSet* dataSet) {
  IMxObject* object = nullptr;
  uint32_t id = 0;
  if (MxFailed(dataSet->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&object))) || object == nullptr) return 0;
  if (MxFailed(object->GetObjectId(&id))) id = 0;
  object->Release();
  return id;
}

// Allocates at least one entry, so a count of 0 still gives a non-null buffer. The new ids are
// copied before the old buffer is freed, so ids taken from the current array are still readable.
// If the allocation fails, the previous ids and count stay as they were.
MxResult COpcUaPubSubConnection::SetDataSetIds(const uint32_t* ids, uint32_t count) {
  auto* copy = static_cast<uint32_t*>(ModuleMemAlloc(sizeof(uint32_t) * (count != 0 ? count : 1)));
  if (copy == nullptr) return MX_E_NO_MEMORY;
  if (count != 0) std::memcpy(copy, ids, sizeof(uint32_t) * count);
  ModuleMemFree(m_pDataSetIds);
  m_pDataSetIds = copy;
  m_nDataSetIds = count;
  return MX_OK;
}

// The connection's own providers are searched first, and Detach hands their reference to the
// caller. ReleaseDataSetInfo later calls Release on every provider stored in a field. The device
// is asked only when the connection's own providers have no match.
IOpcUaProvider* COpcUaPubSubConnection::ResolveProvider(uint16_t namespaceIndex) {
  MxComPtr<IOpcUaProvider> own;
  if (m_pProviders != nullptr && m_pProviders->FindInterfaceById(namespaceIndex, own)) return own.Detach();
  IOpcUaProvider* provider = m_pDevice != nullptr ? m_pDevice->GetProvider(namespaceIndex) : nullptr;
  // Without providers of its own the connection says which namespace nobody serves.
  if (provider == nullptr && m_pProviders == nullptr)
    Log(OpcUaPsLog::Error, "No provider configured for namespace %d", static_cast<int>(namespaceIndex));
  return provider;
}

// Each field's symbol handle is given back through its provider before that provider is released.
// The function resets every pointer and count, so calling it again, or before anything was
// allocated, finds nothing to free.
void COpcUaPubSubConnection::ReleaseDataSetInfo() {
  for (uint32_t d = 0; d < m_nDataSets; ++d) {
    PsDataSetRecord& rec = m_pDataSets[d];
    for (uint32_t f = 0; rec.fields != nullptr && f < rec.fieldCount; ++f) {
      PsFieldRecord& field = rec.fields[f];
      if (field.provider != nullptr) {
        if (field.desc.symbolHandle != 0)
          MxIgnore(field.provider->ReleaseSymbolHandle(field.desc.symbolHandle, 0, 0),
                   "giving a handle back: nothing left to undo");
        field.provider->Release();
      }
      // The field records were built with placement new in raw module memory, so each one is
      // destroyed explicitly before the block is freed.
      field.~PsFieldRecord();
    }
    ModuleMemFree(rec.fields);
    ModuleMemFree(rec.imageA);
    ModuleMemFree(rec.imageB);
    ModuleMemFree(rec.uadpFields);
    if (rec.dataSet != nullptr) rec.dataSet->Release();
  }
  ModuleMemFree(m_pDataSets);
  m_pDataSets = nullptr;
  m_nDataSets = 0;
  // Only a task image that AllocDataSetImages allocated itself is freed. A configured image keeps
  // its pointer and size.
  if (m_bImageOwned && m_pImage != nullptr && m_pImageProvider != nullptr) {
    MxIgnore(m_pImageProvider->FreeArea(m_pImage), "teardown: nothing left to undo");
    m_pImage = nullptr;
    m_nImageSize = 0;
  }
  m_bImageOwned = 0;
}

// Builds one record per nonzero id and keeps the order of the ids. For example, ids {5,0,9} give
// two records; the second one has index 1 and configIndex 2. Each record resolves its fields in a
// first pass with server id 0. The server ids of providers that answer later are gathered in the
// pending map, which is created once and cleared on every call.
MxResult COpcUaPubSubConnection::AllocDataSetInfo() {
  ReleaseDataSetInfo();
  uint32_t used = 0;
  for (uint32_t i = 0; i < m_nDataSetIds; ++i)
    if (m_pDataSetIds[i] != 0) ++used;
  if (used == 0) {
    Log(OpcUaPsLog::Error, "No enabled dataset found - invalid configuration.");
    return MX_E_DATA_INVALID;
  }
  m_pDataSets = static_cast<PsDataSetRecord*>(ModuleMemAlloc(sizeof(PsDataSetRecord) * used));
  if (m_pDataSets == nullptr) {
    Log(OpcUaPsLog::Error, "Error allocating memory for dataset info.");
    return MX_E_NO_MEMORY;
  }
  // All records are constructed before the count is set. After an early failure further down,
  // ReleaseDataSetInfo therefore frees only records that were constructed.
  for (uint32_t i = 0; i < used; ++i) new (&m_pDataSets[i]) PsDataSetRecord();
  m_nDataSets = used;
  if (m_pPending == nullptr) m_pPending = MxNew<HashMapU32>(kPsMaxPendingServers, kPsMapBuckets);
  if (m_pPending == nullptr || !m_pPending->IsValid()) {
    MxDelete(m_pPending);
    m_pPending = nullptr;
    Log(OpcUaPsLog::Error, "No memory for resolving datasets.");
    return MX_E_NO_MEMORY;
  }
  m_pPending->Reset();
  uint32_t d = 0;
  for (uint32_t i = 0; i < m_nDataSetIds; ++i) {
    if (m_pDataSetIds[i] == 0) continue;
    PsDataSetRecord& rec = m_pDataSets[d];
    rec.objectId = m_pDataSetIds[i];
    rec.index = d++;
    rec.configIndex = i;
    MxResult r = ObjectServer()->GetObject(rec.objectId, OpcUaPsIids::DataSet, reinterpret_cast<void**>(&rec.dataSet));
    if (MxFailed(r) || rec.dataSet == nullptr) {
      rec.dataSet = nullptr;
      return MxFailed(r) ? r : MX_E_NOT_FOUND;
    }
    r = ResolveFieldInfo(rec, 0);
    if (MxFailed(r)) return r;
  }
  return MX_OK;
}

// Field records are allocated on the first call and reused afterwards; fields already marked
// resolved are skipped. A server id below 128 is answered at once through the field-info
// interface. Any other server id is handled only in the pass whose serverId matches it. For
// example, with sid 200 on the first pass (serverId 0), 200 is recorded as pending and the field
// stays unresolved. A later call with 200 then reads the type descriptor and the symbol entry.
MxResult COpcUaPubSubConnection::ResolveFieldInfo(PsDataSetRecord& rec, uint32_t serverId) {
  if (rec.dataSet == nullptr) return MX_E_INVALID_STATE;
  const uint32_t count = rec.dataSet->GetFieldCount();
  if (rec.fields == nullptr && count != 0) {
    rec.fields = static_cast<PsFieldRecord*>(ModuleMemAlloc(sizeof(PsFieldRecord) * count));
    if (rec.fields == nullptr) {
      rec.dataSet->SetStateEvent(259);
      return MX_E_NO_MEMORY;
    }
    for (uint32_t f = 0; f < count; ++f) new (&rec.fields[f]) PsFieldRecord();
    rec.fieldCount = count;
  }
  for (uint32_t f = 0; f < rec.fieldCount; ++f) {
    PsFieldRecord& field = rec.fields[f];
    if (field.resolved) continue;
    const OpcUaNodeId* node = FieldNode(rec.dataSet, f);
    if (node == nullptr) {
      // No node is available here, so the log gets namespace 0 and an empty text.
      Log(OpcUaPsLog::Error, "Could not resolve field info of node %d:%s", 0, "");
      return MX_E_INVALID_PARAM;
    }
    // The provider is kept in the field, so a later pass reuses it instead of resolving it again.
    if (field.provider == nullptr) field.provider = ResolveProvider(node->NamespaceIndex());
    if (field.provider == nullptr) {
      Log(OpcUaPsLog::Error, "Could not resolve field info of node %d:%s", node->NamespaceIndex(), NodeText(node));
      return MX_E_INVALID_PARAM;
    }
    const uint32_t sid = field.provider->GetServerId();
    field.serverId = sid;
    MxResult r = MX_OK;
    uint64_t location = 0;
    if (sid < kFirstServerId) {
      IOpcUaFieldInfo* info = nullptr;
      MxResult answer = MX_OK;
      r = field.provider->QueryInterface(OpcUaPsIids::FieldInfo, reinterpret_cast<void**>(&info));
      if (MxSucceeded(r) && info != nullptr) {
        r = info->RequestFieldInfo(&answer, f, node, &field.desc, 0);
        // The call's own result and the answer it writes back must both succeed before the
        // location is looked up.
        if (MxSucceeded(r)) r = answer;
        if (MxSucceeded(r)) r = info->LookupFieldInfo(field.desc.symbolHandle, &location);
        info->Release();
      } else if (MxSucceeded(r)) {
        r = MX_E_NOINTERFACE;
      }
    } else if (sid != serverId) {
      if (serverId == 0) {
        // Contains keeps a server id shared by several fields from being inserted twice. A failed
        // insert is reported as lack of memory.
        if (m_pPending == nullptr || (!m_pPending->Contains(sid) && !m_pPending->Insert(sid, nullptr))) {
          Log(OpcUaPsLog::Error, "No memory for resolving datasets.");
          return MX_E_NO_MEMORY;
        }
      }
      continue;
    } else {
      r = field.provider->GetTypeDesc(node, &field.desc);
      IMxSymbolServer* server = nullptr;
      if (MxSucceeded(r))
        r = ObjectServer()->GetObject(sid, MxIids::SymbolServer, reinterpret_cast<void**>(&server));
      if (MxSucceeded(r) && server != nullptr) {
        const uint8_t* entry = nullptr;
        r = server->GetSymbolEntry(field.desc.symbolHandle, &entry);
        if (MxSucceeded(r) && entry != nullptr) {
          // Bytes 4 to 7 of the entry become the high half of the location and bytes 8 to 11 the
          // low half. They are split again below into the index group and the image offset.
          location = uint64_t(HopGetU32(entry + 4)) << 32 | HopGetU32(entry + 8);
        }
        server->Release();
      }
      // The symbol may belong to another task: registered for it.
      if (MxSucceeded(r) && field.dynSymbol == nullptr) r = ResolveApplicationId(node, field);
    }
    if (MxFailed(r)) {
      Log(OpcUaPsLog::Error, "Could not resolve field info of node %d:%s", node->NamespaceIndex(), NodeText(node));
      return r;
    }
    field.indexGroup = static_cast<uint32_t>(location >> 32);
    field.imageOffset = static_cast<uint32_t>(location);
    field.resolved = 1;
  }
  return MX_OK;
}

// The task image must reach the highest end of any field. For example, fields at offset 0 with
// size 4 and at offset 16 with size 8 need 24 bytes. Without a configured image, exactly that much
// is allocated and marked as owned. A configured image smaller than that fails with MX_E_SIZE. If
// no field has a size, no image is allocated and both copy functions do nothing.
MxResult COpcUaPubSubConnection::AllocDataSetImages() {
  if (m_nDataSets == 0) {
    Log(OpcUaPsLog::Warning, "No dataset reader/writer defined");
    return MX_OK;
  }
  // The task image: the configured area, or one that holds every field.
  uint64_t needed = 0;
  for (uint32_t d = 0; d < m_nDataSets; ++d)
    for (uint32_t f = 0; f < m_pDataSets[d].fieldCount; ++f) {
      const PsFieldRecord& field = m_pDataSets[d].fields[f];
      const uint64_t end = uint64_t{field.imageOffset} + field.desc.totalSize;
      if (end > needed) needed = end;
    }
  if (m_pImage == nullptr && needed != 0) {
    if (needed > 0x7FFFFFFF || m_pImageProvider == nullptr ||
        MxFailed(m_pImageProvider->AllocArea(static_cast<uint32_t>(needed), 0, 0, &m_pImage))) {
      m_pImage = nullptr;
      Log(OpcUaPsLog::Error, "Failed allocate data set images.");
      return MX_E_NO_MEMORY;
    }
    m_nImageSize = static_cast<uint32_t>(needed);
    m_bImageOwned = 1;
  }
  if (needed > m_nImageSize) {
    Log(OpcUaPsLog::Error, "Failed allocate data set images.");
    return MX_E_SIZE;
  }
  // Inside each dataset the fields are packed in order. For example, sizes 4, 8 and 2 give offsets
  // 0, 4 and 12 and an image size of 14. Two zeroed images of that size are allocated, which
  // MakeUadpFields uses as the current values and the last sent values.
  for (uint32_t d = 0; d < m_nDataSets; ++d) {
    PsDataSetRecord& rec = m_pDataSets[d];
    uint64_t size = 0;
    for (uint32_t f = 0; f < rec.fieldCount; ++f) {
      rec.fields[f].datasetOffset = static_cast<uint32_t>(size);
      size += rec.fields[f].desc.totalSize;
    }
    if (size > 0x7FFFFFFF) return MX_E_SIZE;
    // Images from an earlier call are freed first, so this function can run again over the same
    // records.
    ModuleMemFree(rec.imageA);
    ModuleMemFree(rec.imageB);
    ModuleMemFree(rec.uadpFields);
    rec.imageA = rec.imageB = nullptr;
    rec.uadpFields = nullptr;
    rec.imageSize = static_cast<uint32_t>(size);
    // A dataset without fields is skipped and keeps no images, so the copy functions pass over it.
    // A dataset whose fields all have size zero is refused instead.
    if (size == 0) {
      if (rec.fieldCount != 0) {
        Log(OpcUaPsLog::Warning, "No fields defined for data set '%s'", rec.dataSet->GetName());
        return MX_E_INVALID_PARAM;
      }
      continue;
    }
    rec.imageA = static_cast<uint8_t*>(ModuleMemAlloc(size));
    rec.imageB = static_cast<uint8_t*>(ModuleMemAlloc(size));
    rec.uadpFields = static_cast<UadpField*>(ModuleMemAlloc(sizeof(UadpField) * rec.fieldCount));
    if (rec.imageA == nullptr || rec.imageB == nullptr || rec.uadpFields == nullptr) {
      Log(OpcUaPsLog::Error, "Failed allocate data set images.");
      return MX_E_NO_MEMORY;
    }
    std::memset(rec.imageA, 0, size);
    std::memset(rec.imageB, 0, size);
    const MxResult r = MakeUadpFields(rec);
    if (MxFailed(r)) return r;
  }
  return MX_OK;
}

// A first pass asks each structure field, with a null buffer, how many bytes its member program
// needs. If any are needed, uadpFields is reallocated as one block: the field array followed by
// the programs. For example, 3 fields and 40 bytes of programs give sizeof(UadpField)*3+40 bytes,
// and the programs start right after the third element. Without structures, the block from
// AllocDataSetImages is kept.
MxResult COpcUaPubSubConnection::MakeUadpFields(PsDataSetRecord& rec) {
  // Structure fields keep the program of their members behind the field records,
  // in the same block.
  uint64_t extra = 0;
  for (uint32_t f = 0; f < rec.fieldCount; ++f) {
    uint32_t needed = 0;
    // A structure that cannot be built is refused with its field below.
    if (LnkIsStructure(rec.fields[f].desc) &&
        MxSucceeded(UadpBuildStructure(rec.fields[f].desc, nullptr, 0, &needed, nullptr)))
      extra += needed;
  }
  if (extra != 0) {
    const uint64_t size = uint64_t{sizeof(UadpField)} * rec.fieldCount + extra;
    auto* block = size <= 0x7FFFFFFF ? static_cast<UadpField*>(ModuleMemAlloc(size)) : nullptr;
    if (block == nullptr) {
      Log(OpcUaPsLog::Error, "Failed allocate data set images.");
      return MX_E_NO_MEMORY;
    }
    ModuleMemFree(rec.uadpFields);
    rec.uadpFields = block;
  }
  auto* place = reinterpret_cast<uint8_t*>(rec.uadpFields + rec.fieldCount);
  for (uint32_t f = 0; f < rec.fieldCount; ++f) {
    const OpcUaFieldTypeDesc& d = rec.fields[f].desc;
    UadpField& u = *new (&rec.uadpFields[f]) UadpField();
    MxResult r = MX_OK;
    u.conversion = UadpConversion::Copy;
    // Type ids outside 1 to 255 are stored as built-in type 0.
    u.builtInType = d.dataType > 0 && d.dataType < 256 ? static_cast<uint8_t>(d.dataType) : 0;
    // Only these combinations of data type and link type change the conversion; every other field
    // is copied as it is.
    if (d.dataType == kUaDateTime && d.lnkTypeId == 19)
      u.conversion = UadpConversion::UnixSeconds;
    else if (d.dataType == kUaInt64 && d.lnkTypeId == 19)
      u.conversion = UadpConversion::Widen32;
    else if (d.dataType == kUaString)
      u.conversion = d.lnkTypeId == LnkType::WString || d.typeGuid == LnkGuid::WideChars ? UadpConversion::WideString
                                                                                          : UadpConversion::String;
    if (LnkIsStructure(d)) {
      uint32_t needed = 0;
      u.conversion = UadpConversion::Structure;
      // The remaining extra space is passed as capacity and shrinks by each structure's size, so
      // the next program starts where the last one ended.
      r = UadpBuildStructure(d, place, static_cast<uint32_t>(extra), &needed, &u.structure);
      place += needed;
      extra -= needed;
    }
    u.dimensionCount = d.valueRank > 0 ? static_cast<uint32_t>(d.valueRank) : 0;
    for (uint32_t i = 0; i < 3; ++i) u.dimensions[i] = d.dimensions[i];
    u.elementSize = d.elementSize;
    u.totalSize = d.totalSize;
    // Each UADP field points at its own slice of both dataset images, at the offset set in
    // AllocDataSetImages.
    u.image = rec.imageA + rec.fields[f].datasetOffset;
    u.lastSent = rec.imageB + rec.fields[f].datasetOffset;
    // JSON writes and reads every field by its descriptor (structures too); the UADP
    // member steps and field checks apply to UADP only.
    if (m_nTransport != kPsTransportMqttJson && (MxFailed(r) || MxFailed(UadpCheckField(u)))) {
      // The node is looked up again only for the log line.
      const OpcUaNodeId* node = FieldNode(rec.dataSet, f);
      Log(OpcUaPsLog::Error, "Could not resolve field info of node %d:%s", node != nullptr ? node->NamespaceIndex() : 0,
          NodeText(node));
      return MxModuleError(LnkErr::NotSupported);
    }
  }
  return MX_OK;
}

// Copies each field from its offset in the task image to its offset in the current dataset image.
// Relayed fields and datasets without images are skipped.
void COpcUaPubSubConnection::CopyTaskToDataSets() {
  if (m_pImage == nullptr) return;
  for (uint32_t d = 0; d < m_nDataSets; ++d) {
    PsDataSetRecord& rec = m_pDataSets[d];
    if (rec.imageA == nullptr) continue;
    for (uint32_t f = 0; f < rec.fieldCount; ++f)
      if (!IsRelayed(rec.fields[f]))
        std::memcpy(rec.imageA + rec.fields[f].datasetOffset, m_pImage + rec.fields[f].imageOffset,
                    rec.fields[f].desc.totalSize);
  }
}

// The reverse of CopyTaskToDataSets: writes each field of the current dataset image back to its
// offset in the task image. The same fields and datasets are skipped.
void COpcUaPubSubConnection::CopyDataSetsToTask() {
  if (m_pImage == nullptr) return;
  for (uint32_t d = 0; d < m_nDataSets; ++d) {
    PsDataSetRecord& rec = m_pDataSets[d];
    if (rec.imageA == nullptr) continue;
    for (uint32_t f = 0; f < rec.fieldCount; ++f)
      if (!IsRelayed(rec.fields[f]))
        std::memcpy(m_pImage + rec.fields[f].imageOffset, rec.imageA + rec.fields[f].datasetOffset,
                    rec.fields[f].desc.totalSize);
  }
}
