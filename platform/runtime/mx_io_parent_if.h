// The runtime I/O parent that hosts client devices: the cyclic interface that a client
// device registers with it under its device port, and the parent's own interfaces
// (registry of those cyclic interfaces, process-image areas of its task).
//
// Every interface starts with AddRef, QueryInterface and Release; the operations
// follow in slot order. Results are result codes unless said otherwise.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"
#include "runtime/pubsub_runtime_if.h"

// {03130001} and {03130002} are also the ids of the PubSub device's child and service
// interfaces (another table): a module object asks for them only of a parent whose
// class it has checked.
namespace OpcUaIids {
constexpr MxGuid DeviceBox = MxIid(0x03130001);       // IOpcUaDeviceBox
constexpr MxGuid CyclicRegistry = MxIid(0x03130002);  // IOpcUaCyclicRegistry (parent)
constexpr MxGuid ImageProvider = MxIids::ProcessImage;  // IMxImageProvider (parent)
}  // namespace OpcUaIids

// {03130001}: the cyclic interface of a client device, registered with its parent
// under the device port.
struct IOpcUaDeviceBox : IMxBase {
  virtual MxResult CycleUpdate(void* taskContext) = 0;
  // A routed device-messaging command block for the device; takes the block.
  virtual void RoutedCommand(uint8_t* block) = 0;
  virtual uint16_t GetDevicePort() = 0;
  virtual bool IsAvailable() = 0;  // always true
  // Copies the 84-byte counter block out.
  virtual MxResult GetDiagnosticCounters(uint8_t* out) = 0;
};

// {03130002}: offered by the I/O parent of a client device: cyclic interfaces by
// port. QueryInterface with {03000012} gives the parent's image provider.
struct IOpcUaCyclicRegistry : IMxBase {
  // 0x9811070F when the port is taken; the parent keeps a reference.
  virtual MxResult RegisterCyclic(uint16_t port, IOpcUaDeviceBox* box) = 0;
  // 0x9811070C when the port is not registered.
  virtual MxResult UnregisterCyclic(uint16_t port) = 0;
};

// {03000012}: process-image areas of the parent's task, the runtime's process-image
// interface (pubsub_runtime_if.h) with its word as the offset and its area id as the
// kind: 0 input, 1 output. The parent's AllocArea gives the address of size bytes at
// offset of the task's input or output image; 0x98110705 when the range lies outside
// the image, 0x9811070B for another kind.
constexpr uint32_t kImageInput = 0;
constexpr uint32_t kImageOutput = 1;
using IMxImageProvider = IMxProcessImage;
