// Device of the device-messaging protocol: sends requests (answered later by
// confirmations) and receives indications (answered by responses).
//
// Results of the operations are module codes (0x9811xxxx, negative on failure); the
// `result` words that travel in responses and confirmations are bare error numbers.
#pragma once
#include <cstdint>

#include "module/messaging/hop_addr.h"
#include "os/mx_result.h"

namespace LnkCmd {
// Command ids for the uint16_t cmdId of SendRequest, SendResponse and the dispatch methods; they
// run 1 to 9 with ReadWrite last, so this order differs from the order of the request methods
// below.
constexpr uint16_t ReadDeviceInfo = 1;
constexpr uint16_t Read = 2;
constexpr uint16_t Write = 3;
constexpr uint16_t ReadState = 4;
constexpr uint16_t WriteControl = 5;
constexpr uint16_t AddDeviceNotification = 6;
constexpr uint16_t DelDeviceNotification = 7;
// DeviceNotification has a request, an indication and a confirmation in this class but no response
// method, unlike the other eight commands.
constexpr uint16_t DeviceNotification = 8;
constexpr uint16_t ReadWrite = 9;
}  // namespace LnkCmd

// Device-messaging states accepted by the default write-control indication.
constexpr uint16_t kLnkStateRun = 5;
constexpr uint16_t kLnkStateStop = 6;
// Config sits well above Run and Stop, so a range check from Run to Config would also admit ids 7
// to 14.
constexpr uint16_t kLnkStateConfig = 15;

// Fixed byte sizes; the name arguments of the device-info response and confirmation and the attrib
// arguments of the add-notification methods are bare pointers with no length beside them.
constexpr uint32_t kLnkDeviceNameSize = 16;
constexpr uint32_t kLnkNotificationAttribSize = 32;

// Abstract: the three send hooks are pure virtual, so only a subclass supplying them can be
// created; each public request, indication, response, confirmation and dispatch method is virtual
// and can be overridden on its own.
class CLnkDeviceR0 {
 public:
  CLnkDeviceR0() = default;
  // Virtual so deleting a subclass through a CLnkDeviceR0 pointer runs the subclass destructor.
  virtual ~CLnkDeviceR0() = default;
  // Copy and assignment are deleted, which also leaves no implicit move, so a device is passed by
  // pointer or reference.
  CLnkDeviceR0(const CLnkDeviceR0&) = delete;
  CLnkDeviceR0& operator=(const CLnkDeviceR0&) = delete;

  // ---- requests --------------------------------------------------------------------------
  virtual MxResult LnkReadDeviceInfoReq(const HopAddr& target, uint32_t invokeId);
  // lnkState takes values such as kLnkStateRun, deviceState is a separate 16-bit word, and length
  // is the byte count at data.
  virtual MxResult LnkWriteControlReq(const HopAddr& target, uint32_t invokeId, uint16_t lnkState,
                                      uint16_t deviceState, uint32_t length, const void* data);
  // Like LnkReadDeviceInfoReq it carries no payload; the two states come back through
  // LnkReadStateCon.
  virtual MxResult LnkReadStateReq(const HopAddr& target, uint32_t invokeId);
  virtual MxResult LnkWriteReq(const HopAddr& target, uint32_t invokeId, uint32_t group,
                               uint32_t offset, uint32_t length, const void* data);
  // No data pointer: length is how many bytes are asked for, and they come back with the
  // confirmation LnkReadCon.
  virtual MxResult LnkReadReq(const HopAddr& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                              uint32_t length);
  // Two lengths: readLength is the size asked back, writeLength the byte count at data;
  // LnkReadWriteCon later reports a single length.
  virtual MxResult LnkReadWriteReq(const HopAddr& target, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                   const void* data);
  // No length travels with attrib; the handle reported by LnkAddDeviceNotificationCon is the value
  // LnkDelDeviceNotificationReq takes.
  virtual MxResult LnkAddDeviceNotificationReq(const HopAddr& target, uint32_t invokeId, uint32_t group,
                                               uint32_t offset, const uint8_t* attrib);
  virtual MxResult LnkDelDeviceNotificationReq(const HopAddr& target, uint32_t invokeId,
                                               uint32_t handle);
  // Sends data with no group or offset; the reply side is LnkDeviceNotificationCon only, as there
  // is no response method for it.
  virtual MxResult LnkDeviceNotificationReq(const HopAddr& target, uint32_t invokeId, uint32_t length,
                                            const void* data);

  // ---- indications (defaults: see the source) ----------------------------------------------
  virtual void LnkReadDeviceInfoInd(const HopAddr& source, uint32_t invokeId);
  // Indications receive data as const uint8_t* where requests send const void*; an override that
  // answers does so through the matching response method with the same invokeId.
  virtual void LnkWriteControlInd(const HopAddr& source, uint32_t invokeId, uint16_t lnkState, uint16_t deviceState,
                                  uint32_t length, const uint8_t* data);
  virtual void LnkReadStateInd(const HopAddr& source, uint32_t invokeId);
  virtual void LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                           uint32_t length, const uint8_t* data);
  virtual void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                          uint32_t length);
  virtual void LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                               uint32_t readLength, uint32_t writeLength, const uint8_t* data);
  virtual void LnkAddDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t group,
                                           uint32_t offset, const uint8_t* attrib);
  virtual void LnkDelDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t handle);
  // The class declares no LnkDeviceNotificationRes, so an override of this indication has no
  // response method to answer with.
  virtual void LnkDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t length,
                                        const uint8_t* data);

  // ---- requests with an explicit source address ----------------------------------------------
  // Kept because the runtime's interface names them (slots of the device class); nothing in the
  // module calls them.
  virtual MxResult LnkReadDeviceInfoReqFrom(const HopAddr& source, const HopAddr& target,
                                            uint32_t invokeId);
  // Same arguments as the plain request after a leading source, which names the sender rather than
  // leaving it to the device's own address.
  virtual MxResult LnkWriteControlReqFrom(const HopAddr& source, const HopAddr& target,
                                          uint32_t invokeId, uint16_t lnkState, uint16_t deviceState,
                                          uint32_t length, const void* data);
  virtual MxResult LnkReadStateReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId);
  virtual MxResult LnkWriteReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                   uint32_t group, uint32_t offset, uint32_t length, const void* data);
  virtual MxResult LnkReadReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                  uint32_t group, uint32_t offset, uint32_t length);
  virtual MxResult LnkReadWriteReqFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                       uint32_t group, uint32_t offset, uint32_t readLength,
                                       uint32_t writeLength, const void* data);
  virtual MxResult LnkAddDeviceNotificationReqFrom(const HopAddr& source, const HopAddr& target,
                                                   uint32_t invokeId, uint32_t group, uint32_t offset,
                                                   const uint8_t* attrib);
  virtual MxResult LnkDelDeviceNotificationReqFrom(const HopAddr& source, const HopAddr& target,
                                                   uint32_t invokeId, uint32_t handle);
  virtual MxResult LnkDeviceNotificationReqFrom(const HopAddr& source, const HopAddr& target,
                                                uint32_t invokeId, uint32_t length, const void* data);

  // ---- responses ---------------------------------------------------------------------------
  virtual MxResult LnkReadDeviceInfoRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                        uint32_t version, const char* name);
  // The MxResult returned reports only the send; the uint32_t result is what the peer receives.
  virtual MxResult LnkWriteControlRes(const HopAddr& target, uint32_t invokeId, uint32_t result);
  virtual MxResult LnkReadStateRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                   uint16_t lnkState, uint16_t deviceState);
  virtual MxResult LnkWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result);
  // Carries the bytes read; LnkReadWriteRes has the same shape, one length for the data read back.
  virtual MxResult LnkReadRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                              uint32_t length, const void* data);
  virtual MxResult LnkReadWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                   uint32_t length, const void* data);
  // handle goes back to the requester, which names it in a later delete-notification request.
  virtual MxResult LnkAddDeviceNotificationRes(const HopAddr& target, uint32_t invokeId,
                                               uint32_t result, uint32_t handle);
  virtual MxResult LnkDelDeviceNotificationRes(const HopAddr& target, uint32_t invokeId,
                                               uint32_t result);

  // ---- confirmations (empty by default) -------------------------------------------------------
  virtual void LnkReadDeviceInfoCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t version,
                                    const char* name) {}
  // Confirmations return void, so an override can only record the outcome; the base versions drop
  // it.
  virtual void LnkWriteControlCon(const HopAddr& source, uint32_t invokeId, uint32_t result) {}
  virtual void LnkReadStateCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint16_t lnkState,
                               uint16_t deviceState) {}
  virtual void LnkWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result) {}
  // After a failure DispatchConfirmation passes the error as result with no data, so an override
  // checks result before reading length bytes at data.
  virtual void LnkReadCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                          const uint8_t* data) {}
  virtual void LnkReadWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                               const uint8_t* data) {}
  virtual void LnkAddDeviceNotificationCon(const HopAddr& source, uint32_t invokeId, uint32_t result,
                                           uint32_t handle) {}
  virtual void LnkDelDeviceNotificationCon(const HopAddr& source, uint32_t invokeId, uint32_t result) {}
  virtual void LnkDeviceNotificationCon(const HopAddr& source, uint32_t invokeId, uint32_t result) {}

  // ---- command data and sending -----------------------------------------------------------
  virtual uint8_t* AllocCmdData(uint32_t size);
  virtual void FreeCmdData(uint8_t* block);
  // The transport hooks: requests have a source-taking variant, responses do not, and each takes
  // length before data.
  virtual MxResult SendRequest(const HopAddr& target, uint32_t invokeId, uint16_t cmdId,
                               uint32_t length, const uint8_t* data) = 0;
  virtual MxResult SendRequestFrom(const HopAddr& source, const HopAddr& target, uint32_t invokeId,
                                   uint16_t cmdId, uint32_t length, const uint8_t* data) = 0;
  virtual MxResult SendResponse(const HopAddr& target, uint32_t invokeId, uint16_t cmdId,
                                uint32_t length, const uint8_t* data) = 0;

  // Unpacks a request's data (dataLength bytes as they arrived) and calls the
  // indication. Data too short for the command's fields, or inner lengths beyond what
  // arrived, are answered 0x706 without reaching the indication.
  virtual void DispatchIndication(const HopAddr& source, uint32_t invokeId, uint16_t cmdId, uint32_t dataLength,
                                  const uint8_t* data);
  // Unpacks a response's data and calls the confirmation; an error code, or data too
  // short for the command's fields, reaches it as the result with no data.
  virtual void DispatchConfirmation(const HopAddr& source, uint32_t invokeId, uint16_t cmdId, uint32_t error,
                                    uint32_t dataLength, const uint8_t* data);

 protected:
  // Builds request data (head, then payload) and sends it; source null: own address.
  MxResult SendBuiltRequest(const HopAddr* source, const HopAddr& target, uint32_t invokeId,
                            uint16_t cmdId, const uint8_t* head, uint32_t headLength,
                            uint32_t payloadLength, const void* payload);
  // Takes data before length, the reverse of SendResponse, so arguments cannot be carried over in
  // the same positions.
  MxResult SendSmallResponse(const HopAddr& target, uint32_t invokeId, uint16_t cmdId,
                             const uint8_t* data, uint32_t length);
  // Answers an indication whose data did not hold together with `error`.
  void RefuseIndication(const HopAddr& source, uint32_t invokeId, uint16_t cmdId, uint32_t error);

  // Held as 32 bits although deviceState travels in 16-bit fields of the write-control and
  // read-state methods.
  uint32_t m_nDeviceState = 0;
  uint32_t m_nReserved = 0;
};
