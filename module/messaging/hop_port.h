// Routing port: the end point through which a device object sends and receives
// device-messaging commands. A command is one block: the 32-byte header and its data.
// Blocks come from the module-wide command-block allocator when the factory holds
// one, else from the router; whoever is handed a block owns it.
#pragma once
#include <cstdint>

#include "module/base/mx_alloc.h"
#include "module/base/mx_spin_lock.h"
#include "module/messaging/hop_addr.h"
#include "runtime/mx_fast_path.h"
#include "runtime/mx_interfaces.h"

constexpr uint32_t kHopPortNameMax = 30;
// Value the router receives with every registration record.
constexpr uint16_t kHopPortRecordValue = 80;

// What became of a command block handed to SendCmd, which takes the block either way:
// a type of its own, checked like MxResult (dropped unread, it does not build) and not
// taken for a number or a bool.
enum class [[nodiscard]] HopSent : uint8_t { Dropped = 0, HandedOn = 1 };
// Drops what became of a command on purpose; `why` says why nothing is to be done.
constexpr void MxIgnore(HopSent, const char* /*why*/) {}

class CHopPortBase {
 public:
  CHopPortBase();
  virtual ~CHopPortBase() = default;
  CHopPortBase(const CHopPortBase&) = delete;
  CHopPortBase& operator=(const CHopPortBase&) = delete;

  // Sends a command block and takes it: HandedOn, or Dropped when it found no route.
  // The base only drops it.
  virtual HopSent SendCmd(uint8_t* block);
  // The owner's receive operation; takes the block.
  virtual void OnReceive(uint8_t* block) = 0;
  // Answers a request with error 11 (a new 32-byte block). Never answers a response
  // or a command that already carries error 11, so two ports cannot bounce a command
  // between them. The command itself stays with the caller.
  virtual void RejectCmd(const uint8_t* cmd);
  virtual uint8_t* AllocCmd(uint32_t size) = 0;
  virtual void FreeCmd(uint8_t* block) = 0;

  // Copies; null when the size is below a header or memory runs out.
  // Kept because the runtime's interface names them; nothing in the module calls them.
  uint8_t* CopyCmd(const uint8_t* cmd);
  uint8_t* CopyCmdSized(const uint8_t* cmd, uint32_t size);
  uint8_t* CopyHeaderSized(const uint8_t* header, uint32_t size);
  static void CopyBytes(void* destination, const void* source, uint32_t count);
  static void CopyCmdTo(uint8_t* destination, const uint8_t* cmd);
  static void CopyHeaderTo(uint8_t* destination, const uint8_t* header);

  void SetAddress(const HopAddr& address) { m_address = address; }
  // Turns the command into its response in place (data length 0), sets the error
  // and sends it. A response is freed instead of being answered again.
  void ReplyWithError(uint8_t* cmd, uint32_t error);

  uint16_t GetPort() const { return m_address.port; }
  const HopAddr& GetAddress() const { return m_address; }
  bool IsOpen() const { return m_handle != 0; }
  // Kept because the runtime's interface names them; nothing in the module calls them.
  static bool IsResponse(const uint8_t* header) { return HopCmd_IsResponse(header); }
  void GetNetId(uint8_t netId[6]) const;
  uint32_t GetHandle() const { return m_handle; }
  uint32_t GetStatusWord() const { return m_statusWord; }

  void InitHeader(uint8_t* header, uint16_t cmdId, uint32_t length, const HopAddr& target, uint32_t invokeId,
                  uint32_t error, uint16_t flags) const;
  // Kept because the runtime's interface names it; nothing in the module calls it.
  void InitHeaderTo(uint8_t* header, uint16_t cmdId, uint32_t length, const uint8_t targetNetId[6],
                    uint16_t targetPort, uint32_t invokeId, uint32_t error, uint16_t flags) const;
  static void CopyAsResponse(uint8_t* destination, const uint8_t* header);
  // A new 32-byte block: the header turned into a response with data length 0.
  uint8_t* NewEmptyResponse(const uint8_t* header);
  // Kept because the runtime's interface names them; nothing in the module calls them.
  static void TurnToResponse(uint8_t* header) { HopCmd_TurnToResponse(header); }
  static void MakeResponse(uint8_t* header) { HopCmd_TurnToResponse(header); }
  static void SetError(uint8_t* header, uint32_t error) { HopCmd_SetError(header, error); }

  // At most 30 characters are kept.
  void SetName(const char* text);
  // Appends "." and the text when the name is not empty (30 characters in all).
  // Kept because the runtime's interface names it; nothing in the module calls it.
  void AppendName(const char* text);
  const char* GetName() const { return m_name; }

  // The two type words of the registration record (bit 1 of the second is always set).
  void SetTypeWords(uint32_t first, uint32_t second) {
    m_firstWord = first;
    m_secondWord = second;
  }

 protected:
  HopAddr m_address{};
  uint32_t m_handle = 0;
  uint32_t m_statusWord = 0;
  uint32_t m_firstWord = 0;
  uint32_t m_secondWord = 0;
  char m_name[kHopPortNameMax + 1] = {};
};

class CHopPortR0 : public CHopPortBase {
 public:
  CHopPortR0(uint16_t port, const char* name, uint32_t firstWord, uint32_t secondWord);
  ~CHopPortR0() override;

  // Kept because the runtime's interface names it; nothing in the module calls it.
  MxResult OpenWithName(IMxObjectServer* server, const char* name, int32_t port, int32_t firstWord,
                        bool noOpen);
  // Applies port number (not -1 or 65535) and first word (not -1), gets the router from
  // the object server and opens; 0x98110718 when the port did not open.
  MxResult OpenByServer(IMxObjectServer* server, int32_t port, int32_t firstWord, bool noOpen);
  // Kept because the runtime's interface names it; nothing in the module calls it.
  MxResult OpenFastPathWithName(IMxObjectServer* server, const char* name, int32_t port, bool noOpen);
  MxResult OpenFastPath(IMxObjectServer* server, int32_t port, bool noOpen);
  void CloseFastPath();
  MxResult Open(IMxRouter* router);
  void Close();

  // A routed command (without 0x0400); the default rejects and frees it.
  virtual void OnHopCommand(uint8_t* block);

  // Fast-path forwarders to the channel: 0x98110718 while no fast path is open.
  MxResult FastPathResolve(const HopAddr& target, uint64_t* route);
  // Kept because the runtime's interface names them; nothing in the module calls them.
  MxResult FastPathHandle(uint32_t* handle);
  MxResult FastPathPort(uint16_t* port);
  MxResult FastPathAlloc(uint32_t size, uint8_t** block);
  MxResult FastPathFree(uint8_t* block);
  MxResult FastPathSend(uint64_t route, const uint8_t* header, uint32_t length);
  MxResult FastPathReleaseRoute(uint64_t route);
  MxResult FastPathMaxLength(uint32_t* length);
  MxResult FastPathLocalAddress(HopAddr* address);
  MxResult FastPathCounters(uint64_t* sent, uint64_t* refused);

  uint8_t* AllocViaRouter(uint32_t size);
  void FreeViaRouter(uint8_t* block);

  // Announces a name for the address (its net id completed from the own one) and
  // withdraws it; both only while the port is open.
  MxResult AnnounceName(const HopAddr& address, const char* text);
  MxResult Withdraw();

  // Installs the handler of commands flagged 0x0400 (a reference is held; null
  // removes it); the runtime installs one the same way through the fast path.
  void SetCmdHandler(IMxHopCmdHandler* handler);
  IMxRouter* Router() const { return m_pRouter; }
  // Asked by the runtime; no flags.
  virtual uint32_t QueryFlags() const { return 0; }

  HopSent SendCmd(uint8_t* block) override;
  void OnReceive(uint8_t* block) override;
  uint8_t* AllocCmd(uint32_t size) override;
  void FreeCmd(uint8_t* block) override;

 protected:
  // Called once the port is open and before it closes; nothing here.
  virtual void OnOpened() {}
  virtual void OnClosing() {}
  // A fast-path delivery of length bytes that was refused (shorter than a header or
  // than the data its header announces, given as announced, 0 without a header).
  virtual void OnDeliveryRefused(uint32_t length, uint64_t announced) {}

 private:
  // The two callback interfaces handed to the fast path; they live in the port.
  class HandlerHolder final : public IMxHopCmdHandlerHolder {
   public:
    explicit HandlerHolder(CHopPortR0* port) : m_pPort(port) {}
    uint32_t AddRef() override { return 1; }
    MxResult QueryInterface(const MxGuid& iid, void** out) override;
    uint32_t Release() override { return 1; }
    MxResult SetCmdHandler(IMxHopCmdHandler* handler) override;

   private:
    CHopPortR0* m_pPort;
  };
  class FastReceive final : public IMxHopFastReceive {
   public:
    explicit FastReceive(CHopPortR0* port) : m_pPort(port) {}
    uint32_t AddRef() override { return 1; }
    MxResult QueryInterface(const MxGuid& iid, void** out) override;
    uint32_t Release() override { return 1; }
    MxResult ReceiveFast(uint8_t* block, uint32_t length) override;
    uint16_t GetPort() override { return m_pPort->GetPort(); }

   private:
    CHopPortR0* m_pPort;
  };

  static void ReceiveThunk(void* port, uint8_t* block);
  void ReleaseRouter();
  // The installed handler with a reference taken, null when none.
  IMxHopCmdHandler* AcquireCmdHandler();

  HopReceiveRecord m_receive{};
  IMxRouter* m_pRouter = nullptr;
  uint32_t m_routerOid = kMxRouterOid;
  HandlerHolder m_holder{this};
  FastReceive m_fastReceive{this};
  IMxRouterFastPath* m_pFastPathRouter = nullptr;
  IMxFastPathChannel* m_pFastPath = nullptr;  // null while no fast path is open
  uint32_t m_fastHandle = 0;
  CMxSpinLock m_handlerLock;
  IMxHopCmdHandler* m_pCmdHandler = nullptr;
};
