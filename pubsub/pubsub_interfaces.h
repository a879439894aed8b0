// Interfaces between the PubSub device and its child objects (connections, datasets,
// namespace providers, security groups). Every interface begins with AddRef,
// QueryInterface and Release; the further operations follow in the order given.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace OpcUaPsIids {
constexpr MxGuid Box = MxIid(0x03130001);           // IOpcUaPubSubBox
constexpr MxGuid Device = MxIid(0x03130002);        // IOpcUaPubSubDevice
constexpr MxGuid Connection = MxIid(0x03130005);    // IOpcUaPubSubConnection
constexpr MxGuid DataSet = MxIid(0x03130006);       // IOpcUaDataSet
constexpr MxGuid Provider = MxIid(0x03130007);      // IOpcUaProvider
constexpr MxGuid PubSubObject = MxIid(0x03130008);  // IOpcUaPubSubObject
constexpr MxGuid FieldInfo = MxIid(0x03130009);     // IOpcUaFieldInfo
constexpr MxGuid SecurityGroup = MxIid(0x0313000F); // IOpcUaSecurityGroup
}  // namespace OpcUaPsIids

// Child kinds reported by IOpcUaPubSubBox::GetKind.
namespace OpcUaPsKind {
constexpr uint32_t Publisher = 3;
constexpr uint32_t Subscriber = 4;
constexpr uint32_t Provider = 5;
constexpr uint32_t SecurityGroup = 7;
}  // namespace OpcUaPsKind

// Log levels of IOpcUaPubSubDevice::Log.
namespace OpcUaPsLog {
constexpr uint32_t Info = 0;
constexpr uint32_t Warning = 1;
constexpr uint32_t Error = 2;
}  // namespace OpcUaPsLog

// PubSub state of datasets and readers.
namespace OpcUaPsState {
constexpr uint16_t Disabled = 0;
constexpr uint16_t Paused = 1;
constexpr uint16_t Operational = 2;
constexpr uint16_t Error = 3;
}  // namespace OpcUaPsState

constexpr uint32_t kPubSubDiagnosticsSize = 184;
constexpr uint16_t kPubSubFirstChildPort = 1000;

// Every child registered with the device.
struct IOpcUaPubSubBox : IMxBase {
  virtual MxResult Cycle() = 0;
  // A device-messaging command (header and data) for the child's port; takes it.
  virtual void RoutedCommand(uint8_t* block) = 0;
  virtual uint16_t GetPort() = 0;
  virtual uint32_t GetKind() = 0;
  // Fills a 184-byte record.
  virtual MxResult ReadDiagnostics(uint8_t* record) = 0;
};

// The device's view of a child that a configuration created (update and deletion).
struct IOpcUaPubSubObject : IMxBase {
  virtual bool IsProtected() = 0;
  virtual MxResult StopForUpdate() = 0;
  virtual MxResult EndUpdate(bool restart) = 0;
  virtual bool NeedsRestart(uint32_t paramId, const uint8_t* data, uint32_t length) = 0;
  virtual bool HasChanged(uint32_t paramId, const uint8_t* data, uint32_t length) = 0;
  virtual void SetUsed(uint32_t mark) = 0;
  virtual uint32_t GetUsed() = 0;
};

class DataSetMetaDataType;
class TargetVariablesDataType;
class PublishedDataItemsDataType;
class FieldMetaData;
class OpcUaExtensionObject;

struct IOpcUaDataSet : IMxBase {
  virtual uint32_t GetFieldCount() = 0;
  virtual TargetVariablesDataType* GetTargetVariables() = 0;
  virtual PublishedDataItemsDataType* GetPublishedDataItems() = 0;
  virtual MxResult GetField(uint32_t index, FieldMetaData** field) = 0;
  virtual MxResult GetFieldDataType(uint32_t index, OpcUaExtensionObject** description) = 0;
  virtual DataSetMetaDataType* GetMetaData() = 0;
  // A FieldTargetDataType (subscribed) or a PublishedVariableDataType (published).
  virtual MxResult GetFieldSource(uint32_t index, OpcUaExtensionObject** source) = 0;
  virtual const char* GetName() = 0;
  virtual void SetStateEvent(uint32_t event) = 0;
  virtual uint16_t GetState() = 0;
  virtual void SetupHeaderFields(uint32_t mask) = 0;
  virtual void WriteHeaderFields(uint32_t mask, uint64_t value) = 0;
  virtual uint32_t GetMajorVersion() = 0;
  virtual uint32_t GetMinorVersion() = 0;
  virtual bool IsCustom() = 0;
};

struct IOpcUaProvider;

// Connections (publishers and subscribers).
struct IOpcUaPubSubConnection : IMxBase {
  virtual MxResult SetStarted(uint32_t started) = 0;
  virtual MxResult AddProvider(IOpcUaProvider* provider) = 0;
  virtual MxResult RemoveProvider(uint16_t namespaceIndex) = 0;
  // A security group's key record as written to the device.
  virtual MxResult SetSecurityKeys(const uint8_t* record, uint32_t length) = 0;
  virtual uint16_t GetConnectionPort() = 0;
};

struct IOpcUaSecurityGroup : IMxBase {
  virtual const char* GetSecurityGroupName() = 0;
};

struct OpcUaFieldTypeDesc;

// Namespace providers (and the device for its own namespace index).
struct IOpcUaProvider : IMxBase {
  virtual uint16_t GetNamespaceIndex() = 0;
  virtual MxResult GetTypeDesc(const void* fieldNode, OpcUaFieldTypeDesc* desc) = 0;
  virtual MxResult ReleaseSymbolHandle(uint32_t handle, uint32_t a, uint32_t b) = 0;
  virtual uint32_t GetServerId() = 0;
  virtual uint32_t GetSymbolOwner(const void* symbolNode) = 0;
  virtual uint8_t GetFirstFlag() = 0;
  virtual uint8_t GetSecondFlag() = 0;
  // Looks the name up; a new name is entered with *entry, and *entry then points at
  // the map's copy.
  virtual MxResult EnterName(const char* name, uint64_t** entry) = 0;
  virtual MxResult RemoveName(const char* name) = 0;
  virtual MxResult FindName(const char* name, uint64_t* value) = 0;
};

class OpcUaString;
struct IOpcUaNamespaceVisitor {
  virtual void Visit(const OpcUaString* uris, int32_t count) = 0;
};

// Services of the device to its children.
struct IOpcUaPubSubDevice : IMxBase {
  virtual MxResult NextFreePort(uint16_t* port) = 0;
  virtual MxResult RegisterChild(uint16_t port, IOpcUaPubSubBox* child) = 0;
  virtual MxResult UnregisterChild(uint16_t port, IOpcUaPubSubBox* child) = 0;
  virtual MxResult RegisterDataSet(IOpcUaDataSet* dataSet) = 0;
  virtual MxResult UnregisterDataSet(IOpcUaDataSet* dataSet) = 0;
  virtual MxResult RegisterProvider(IOpcUaProvider* provider) = 0;
  virtual MxResult UnregisterProvider(uint16_t namespaceIndex) = 0;
  // Reference taken for the caller; null when none.
  virtual IOpcUaProvider* GetProvider(uint16_t namespaceIndex) = 0;
  virtual IOpcUaDataSet* GetDataSet(const char* name) = 0;
  virtual void Log(uint32_t level, IMxObject* caller, const char* format, ...) = 0;
  virtual void GetTime(int64_t* time, uint16_t* milliseconds) = 0;
  virtual bool IsTransportReady(uint32_t messageKind) = 0;
  virtual MxResult GetSyncBlock(const uint8_t** block) = 0;
  virtual IOpcUaSecurityGroup* GetSecurityGroup(const char* name) = 0;
  virtual MxResult GetNamespaceArray(IOpcUaNamespaceVisitor* visitor) = 0;
  virtual uint16_t GetPort() = 0;
  virtual MxResult GetNetId(uint8_t netId[6]) = 0;
};
