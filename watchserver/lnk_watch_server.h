// Symbol service of the device-messaging protocol: every device object answers the
// reserved index groups 0xF003..0xF0A0 itself; other groups go to the device's own
// handlers (the device base's defaults answer 0x701).
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "module/messaging/lnk_device.h"
#include "module/messaging/lnk_log.h"
#include "runtime/mx_data_stream.h"
#include "runtime/mx_method_call.h"
#include "watchserver/lnk_client_map.h"
#include "watchserver/lnk_notifications.h"
#include "watchserver/lnk_repeat_log.h"
#include "watchserver/lnk_request_table.h"
#include "watchserver/lnk_symbol_data.h"

class IJsonSaxWriter;
class CLnkJsonOut;

namespace LnkGroup {
constexpr uint32_t SymbolFirst = 0xF003;
constexpr uint32_t SymbolLast = 0xF0A0;
constexpr uint32_t HandleByName = 0xF003;
constexpr uint32_t ValueByName = 0xF004;
constexpr uint32_t ValueByHandle = 0xF005;
constexpr uint32_t ReleaseHandle = 0xF006;
constexpr uint32_t InfoByName = 0xF007;
constexpr uint32_t SymbolVersion = 0xF008;
constexpr uint32_t EntryByName = 0xF009;
constexpr uint32_t SymbolUpload = 0xF00B;
constexpr uint32_t SymbolUploadInfo = 0xF00C;
constexpr uint32_t SymbolDownload = 0xF00D;
constexpr uint32_t DataTypeUpload = 0xF00E;
constexpr uint32_t UploadInfo2 = 0xF00F;
constexpr uint32_t DataTypeByName = 0xF011;
constexpr uint32_t AddressByHandle = 0xF012;
constexpr uint32_t SucceedA = 0xF013;
constexpr uint32_t RefusedA = 0xF014;
constexpr uint32_t SucceedB = 0xF015;
constexpr uint32_t RefusedB = 0xF016;
constexpr uint32_t ValueByHandleTyped = 0xF018;
constexpr uint32_t Incompatible = 0xF019;
constexpr uint32_t RefusedC = 0xF01A;
constexpr uint32_t RefusedD = 0xF01B;
constexpr uint32_t SymbolDownload2 = 0xF01C;
constexpr uint32_t BindHandle = 0xF01E;
constexpr uint32_t EntryByHandle = 0xF024;
constexpr uint32_t Json = 0xF070;
constexpr uint32_t SumUpRead = 0xF080;
constexpr uint32_t SumUpWrite = 0xF081;
constexpr uint32_t SumUpReadWrite = 0xF082;
constexpr uint32_t SumUpReadEx = 0xF083;
constexpr uint32_t SumUpReadEx2 = 0xF084;
constexpr uint32_t SumUpAddNotification = 0xF085;
constexpr uint32_t SumUpDelNotification = 0xF086;
constexpr uint32_t ClientLevel = 0xF088;
constexpr uint32_t WatchClientAccept = 0xF090;
constexpr uint32_t WatchClientList = 0xF091;
constexpr uint32_t AccessInfo = 0xF0A0;
}  // namespace LnkGroup

// Registry value of the least watch size of notification clients.
constexpr const char kLnkRegKeySystem[] = "SOFTWARE\\Halvorin\\Morlane3\\System";
constexpr const char kLnkRegMinWatchSize[] = "MinLnkWatchSize";
constexpr uint32_t kLnkMinWatchSizeFloor = 4096;

// Out flag of ResolveAreaPointer: the address must not be cached.
constexpr uint32_t kLnkAreaNoCache = 0x2;
// Longest data-type name of index group 0xF011.
constexpr uint32_t kLnkDataTypeNameMax = 500;
// Largest answer data a sum-up request may ask for: the requester declares the read
// lengths, so the answer block is bounded before it is allocated (larger: 0x705).
constexpr uint32_t kLnkMaxSumUpAnswerLength = 4u * 1024u * 1024u;
// Largest watch size of a notification client: its buffer goes out as one command,
// so it is bounded like a sum-up answer (larger: 0x717) before anything is allocated.
constexpr uint32_t kLnkMaxWatchSize = kLnkMaxSumUpAnswerLength;
// Largest answer data of any request: a requester declares its read length, so the
// answer block is bounded before it is allocated (a larger one is refused).
constexpr uint32_t kLnkMaxResponseLength = 16u * 1024u * 1024u;

// Offsets in a response buffer (the answer command itself).
constexpr uint32_t kLnkResBufResult = 32;
constexpr uint32_t kLnkResBufLength = 36;
constexpr uint32_t kLnkResBufData = 40;

class CLnkWatchServerR0 : public CLnkDeviceR0 {
  friend struct LnkWatchServerProbe;

 public:
  CLnkWatchServerR0();
  ~CLnkWatchServerR0() override;

  void LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t length,
                   const uint8_t* data) override;
  void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, const uint8_t* data) override;
  void LnkAddDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                   const uint8_t* attrib) override;
  void LnkDelDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t handle) override;
  void LnkDeviceNotificationCon(const HopAddr& source, uint32_t invokeId, uint32_t result) override;

  // Answers addressed to the internal sum-up address complete the pending request.
  MxResult LnkWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result) override;
  MxResult LnkReadRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                      const void* data) override;
  MxResult LnkReadWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                           const void* data) override;

  MxResult CompletePendingRequest(uint32_t invokeId, uint32_t result, uint32_t length,
                                  const void* data);

  // A block laid out as the answer command: cleared 32-byte header, result, length,
  // then room for length bytes; null when the size does not fit or memory runs out.
  virtual uint8_t* AllocResponseBuffer(uint32_t length, uint32_t result);
  // Answers with the buffer (read-write or read response) and takes it; a non-zero
  // result word answers length 0.
  virtual MxResult SendResponseBuffer(bool readWrite, const HopAddr& target, uint32_t invokeId,
                                      uint8_t* buffer);
  // Answers `length` bytes from `data` (read or read-write response).
  void AnswerBytes(bool readWrite, const HopAddr& target, uint32_t invokeId, const void* data, uint32_t length);

  // ---- symbol values (group 0xF005 / 0xF018: the index offset is a handle) ----
  // Value by group and offset: *length in is the room, out the bytes read. The
  // server serves 0xF005 and 0xF008 itself, answers 0xF019 with 0x9811070E and any
  // other group with 0x98110702 (a device class with own groups overrides it).
  virtual MxResult ReadSymbolValue(uint32_t group, uint32_t offset, uint32_t* length,
                                   uint8_t* destination);
  virtual MxResult WriteSymbolValue(uint32_t group, uint32_t offset, uint32_t length,
                                    const uint8_t* source);

  // ---- memory behind the symbols (supplied by a device class that exposes memory) ----
  // Address of [offset, offset + size) of a memory area, null when the device has no
  // such area or the range leaves it. Bit symbols ask for the bytes that hold their
  // bits (byte offset and byte count). *flags bit 1: do not cache the address.
  virtual uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t* flags) {
    return nullptr;
  }
  virtual LnkError QueryAreaAccess(uint32_t group, uint32_t offset, uint32_t size, uint32_t* a, uint32_t* b) {
    return LnkErr::NotSupported;
  }
  virtual LnkError QueryTypeAccess(uint32_t typeClass, uint32_t* b) { return LnkErr::NotSupported; }
  // Around copies of values longer than one access and around the switch of an
  // installed table (a device may hold its task off).
  virtual void LockSymbolData() {}
  virtual void UnlockSymbolData() {}

  // ---- client levels (index group 0xF088) ----
  // The runtime interface {00000066-0000-0000-E000-000000000064} held while a level
  // is set; null when the runtime offers none (a set then answers 0x71A).
  virtual IMxBase* QueryLevelInterface() { return nullptr; }
  // The interface `iid` of the runtime object with that object id, its reference given
  // back at once (the runtime keeps the object); null when there is none.
  virtual void* RuntimeObjectInterface(uint32_t objectId, const MxGuid& iid) {
    (void)objectId;
    (void)iid;
    return nullptr;
  }
  CLnkClientMap& ClientMap() { return m_clients; }

  // ---- the installed symbol table ----
  bool SymbolsLoaded() const;
  // The installed table with a reference taken (release it with Release()), or null.
  CLnkSymbolData* AcquireSymbolData() const;
  // Builds a table from a download block of index group 0xF00D (24-byte head) or
  // 0xF01C (64-byte head) and installs it; an error number (0 on success).
  LnkError InstallDownload(uint32_t group, const uint8_t* block, uint32_t length);
  // Installs a built table: a plain download raises the symbol version (all handles
  // given out before answer 0x711), an online change keeps the handles of the symbols
  // that stay. Takes the table's reference. A table readied by PrepareOnlineChange
  // brings over at installation what clients took or gave back since; one readied for a
  // table that is no longer installed is refused (0x712, logged) and released: the
  // caller readies another.
  LnkError LnkSymbolDownload2(CLnkSymbolData* data);
  // Drops the installed table; the symbol version goes back to 0.
  void ReleaseSymbolData();
  // Resolves a name for a request in the installed table (*data, whose reference the
  // caller holds). A name that meets a table an online change replaced meanwhile is
  // resolved again in the table installed now: *data then holds that one (the old
  // reference given back), so that the request is answered from it. An error number.
  LnkError ResolveRequestName(CLnkSymbolData** data, const char* name, size_t length, uint32_t* handle);

  // ---- online change (watchserver/lnk_online_change.cpp, lnk_merged_blocks.cpp) ----
  // Readies a table for installation as an online change of the installed one: static
  // handles matched by name, dynamic symbols resolved again under their handles and
  // reference counts, bound handles carried, and where the installed table's pointer
  // variables go (kept by the readied table). Nothing of the installed table changes.
  // An error number. Installed (LnkSymbolDownload2) while the same table is installed.
  virtual LnkError PrepareOnlineChange(CLnkSymbolData* next);
  // A merged view of the base table and its merged blocks, without `remove` and with
  // `add` at the end, installed as an online change. A merged block is the 24-byte
  // head of a 0xF00D block and its two tables, named by `key`. An MxResult.
  virtual MxResult PerformSymbolOnlineChange(const void* addKey, const uint8_t* add, uint32_t addLength,
                                             const void* removeKey);
  // Kept because the runtime's interface names them; nothing in the module calls them.
  MxResult AddSymData(const void* key, const uint8_t* block, uint32_t length);
  MxResult RemoveSymData(const void* key);
  MxResult ReplaceSymData(const void* oldKey, const void* newKey, const uint8_t* block,
                          uint32_t length);
  // Address under `to` of the item at (group, offset, size) of `from` (group 0: any
  // group), found by its path text; null when the name, handle or memory is missing.
  virtual uint8_t* TranslateAddressByName(CLnkSymbolData* from, CLnkSymbolData* to, uint32_t group, uint32_t offset,
                                          uint32_t size);
  // Turns a pointer value found in symbol memory into the form that
  // TranslateAddressByName takes (mode 1), in place; 0x701 when the device has none.
  virtual LnkError ConvertPointerValue(uint32_t mode, uint64_t* value) { return LnkErr::NotSupported; }
  // Releases a dynamic handle of a given table (installed or not); an error number.
  LnkError ReleaseHandleIn(CLnkSymbolData* data, uint32_t handle);

  // ---- handles ----
  // Handle of a symbol name (the name need not be NUL-terminated); an error number.
  // Equal paths share one dynamic entry unless `noShare` asks for an entry of its own
  // (kept out of the symbol's tree, for a caller that releases it at once).
  virtual LnkError GetHandleByName(CLnkSymbolData* data, const char* name, size_t length, uint32_t* handle,
                                   bool noShare = false);
  // Static handles are not counted (0); dynamic handles are released (see the
  // dynamic symbols); an error number.
  virtual LnkError ReleaseHandle(uint32_t handle);
  // The common handle checks: 0 and the static slot, or an error number (a dynamic
  // handle answers 0x710 here; see ResolveDynHandle).
  LnkError ResolveHandle(CLnkSymbolData* data, uint32_t handle, LnkSymbolIndexEntry** entry) const;
  // The checks of a dynamic handle: 0 and the entry in use, or an error number.
  // Callers hold the table's pool lock while they use the entry.
  LnkError ResolveDynHandle(CLnkSymbolData* data, uint32_t handle, LnkDynSymbolArrayEntry** entry);
  // The pool entry of a dynamic handle's index; a handle past the pools is logged and
  // gives null. Callers hold the pools' lock.
  LnkDynSymbolArrayEntry* LnkGetDynSymbolArrayEntry(CLnkSymbolData* data, uint32_t handle);

  // ---- queries of the runtime on the device object ----
  // The symbol entry of a name (a static symbol's record as stored, a dynamic symbol's
  // built from its data type) or, for a null or empty name, the whole symbol table.
  // *size in: the room of buffer; out: the bytes needed or copied. A null buffer only
  // reports the size; a short one gives 0x705. An error number.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetSymbolEntryByName(const char* name, uint32_t* size, uint8_t* buffer);
  // The data-type entry of a name or, for a null or empty name, the whole data-type
  // table; buffer rules as above.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetDataTypeEntryByName(const char* name, uint32_t* size, uint8_t* buffer);
  // Index group, index offset and size of a handle (a dynamic symbol reached through
  // pointers: its last link's).
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetSymbolLocation(uint32_t handle, uint32_t location[3]);

  // ---- dynamic symbols ----
  // Whether [address, address + size) reached through a pointer of the symbol memory
  // lies in memory the device serves; pointer targets outside are refused (0x704).
  virtual bool CheckPointerTarget(const uint8_t* address, uint64_t size) { return false; }
  // Asks the runtime for a further pool (one request outstanding at a time; a minute
  // after one that was refused).
  void LnkIncreaseDynSymPool(CLnkSymbolData* data);
  bool PoolRequestPending() const { return m_bPoolRequestPending; }
  void LnkReadCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                  const uint8_t* data) override;
  void LnkWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result) override;

  virtual int64_t GetCurrentTime(int64_t* ticks);
  virtual CLnkLogSink* GetLogSink() { return nullptr; }

  // ---- device notifications ----
  // An error number; *handle the new notification handle (0 on failure).
  virtual LnkError AddNotification(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                   const LnkNotificationAttrib& attrib, uint32_t* handle, uint32_t dynHandle);
  virtual LnkError DelNotification(const HopAddr& source, uint32_t invokeId, uint32_t handle);
  // Creates extra + 1 empty contexts (nothing when they exist); an error number.
  virtual LnkError InitNotificationContexts(uint32_t cycleTime, uint32_t extra);
  // Grows to highest + 1 contexts, keeping the existing ones.
  virtual LnkError SetNotificationContextCount(uint32_t highest);
  // Ends every client of every context and drops the installed table.
  virtual LnkError DropAllClients();
  virtual uint32_t GetCycleTime() const { return m_nCycleTime; }
  virtual void SetCycleTime(uint32_t cycleTime) { m_nCycleTime = cycleTime; }
  // The sampling pass over every client of a context, in list order (the task that
  // serves the context calls it); the clients' flag words ORed. A client whose
  // delivery failed during the pass is ended after it, the others keep their turn.
  uint32_t SampleContext(uint32_t context, int64_t now);
  // The same at the server's time; a pass also reports the failure counts that are due
  // (ReportDueFaultCounts).
  uint32_t SampleContextNow(uint32_t context);
  // Taken by the pass and by every add, delete and confirmation (see CLnkNotifyLock).
  CLnkNotifyLock& NotifyLock() const { return m_notifyLock; }
  uint32_t NotificationContextCount() const { return m_nContextCount; }
  CLnkWatchClientList* NotificationContext(uint32_t context) const {
    return context < m_nContextCount ? m_pparrWatchClients[context] : nullptr;
  }
  CLnkWatchClient* FindWatchClient(uint32_t context, const HopAddr& address) const;
  uint32_t ServerIndex() const { return m_nContextId; }
  void SetServerIndex(uint32_t index) { m_nContextId = index; }
  // Routes a complete command (header and data) and takes the block; the default
  // has no route and frees it.
  virtual MxResult SendCommandBlock(uint8_t* block, uint32_t length) {
    FreeCmdData(block);
    return MX_E_NOT_INITIALISED;
  }
  // The device's own routing address (source of its notifications).
  virtual HopAddr OwnRoutingAddress() const { return HopAddr{}; }
  // Time (100-ns units) over which the samples of an oversampled array were taken; a
  // sampling pass spreads their stamps over it. 0: no sub-passes.
  virtual int64_t OversamplingPeriod() const { return 0; }

  // ---- names from the installed table (watchserver/lnk_type_names.cpp) ----
  // The type names a type refers to (see LnkCollectTypeNames); 0x710 without symbols.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError CollectTypeNames(const char* typeName, bool allTypes, uint32_t* count, uint32_t* size, char* buffer);
  // The path text of the item at an address: its length, 0 when nothing matches.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  uint32_t GetSymbolNameByAddress(uint32_t group, uint32_t offset, uint32_t size, char* buffer, uint32_t bufferSize);
  // The name of the data type of the item at an address (see LnkGetTypeNameByAddress).
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetTypeNameByAddress(uint32_t group, uint32_t offset, uint32_t itemSize, uint32_t* size, char* buffer);

  // ---- methods and property accessors (watchserver/lnk_symbol_methods.cpp) ----
  // The runtime's method caller with a reference taken, null when there is none (calls
  // then answer 0x712).
  virtual IMxMethodCaller* AcquireMethodCaller() { return nullptr; }
  // Calls `method` (a method or a property accessor of the entry) on the object at
  // `place` with the input; *outputLength in: room, out: bytes answered. An error number.
  LnkError InvokeAccessor(const LnkDynSymbolArrayEntry* entry, uint8_t* place, const uint8_t* method,
                          const uint8_t* input, uint32_t inputLength, uint32_t* outputLength, uint8_t* output,
                          uint32_t* answerBytes = nullptr);
  // Calls the method, or a property's getter or setter, at the end of the chain of a
  // dynamic handle that the caller holds (see InvokeAccessor): the handle's own
  // refusals, 0x70D when it names no such accessor.
  enum class LnkAccessorCall { Method, Getter, Setter };
  // `answerBytes` as for InvokeMethod.
  LnkError InvokeAccessorOfHandle(uint32_t handle, LnkAccessorCall which, const uint8_t* input, uint32_t inputLength,
                                  uint32_t* outputLength, uint8_t* output, uint32_t* answerBytes = nullptr);
  // The checks of InvokeAccessorOfHandle without the call: 0 when the accessor and the
  // object it would be called on are there (an interface that the object gives by its
  // number is not asked for: that is a method of the task's code). An error number.
  LnkError ProbeAccessorOfHandle(uint32_t handle, LnkAccessorCall which);
  // False for a method, or a property without getter, at the end of the entry's chain.
  static bool HasReadableValue(const LnkDynSymbolArrayEntry* entry);
  // The object an accessor entry is called on: its place, the pointer held there (flag
  // 0x4), or its interface (an <<I>> override; *holder then holds a reference to release).
  // With `probe` an interface by number is not asked for: the object stands for it.
  LnkError GetInterfaceReference(const LnkDynSymbolArrayEntry* entry, uint8_t* place, IMxMethodCaller* caller,
                          void** object, IMxBase** holder, bool probe = false);

  // ---- persistent data ----
  // Copies the current values into the installed table's persistent-data image. Mode
  // 0: plain copies; 1: all under lock(context)/unlock(context); 2: 1-, 2-, 4-byte
  // values by single accesses, longer ones under the lock. An error number.
  using LnkLockCallback = void (*)(void* context);
  virtual LnkError FillPersistentImage(uint32_t mode, void* context, LnkLockCallback lock, LnkLockCallback unlock);
  // u32 record count, u32 image bytes, the records (of `data`, or of the installed
  // table when null); an MxResult of the writer.
  virtual MxResult SavePersistentImage(IMxDataStreamWriter* writer, CLnkSymbolData* data);
  // Writes saved values back into the symbols by name from a data stream with record
  // access. *result: 1 every value restored, 2 some, 0 none. The stream is read whole
  // first: one whose records do not add up to its header's count and byte total is
  // refused as a whole (logged, nothing written). Every record is checked against the
  // work area and the symbol it names before anything is written; one that does not
  // fit is passed over and reported.
  virtual MxResult RestorePersistentData(IMxBase* stream, uint8_t* result, CLnkSymbolData* savedTypes);
  // u32 type count, u32 type bytes, the data-type records a persistent image needs to
  // be read: the types with flag 0x200000 when there are any, else every type when the
  // table has an image, else two zero words.
  virtual MxResult SaveTypeTable(IMxDataStreamWriter* writer, CLnkSymbolData* data);
  // A table of data types only, read back from that form; false (nothing kept, the
  // reason logged) when the stream ends early, declares more bytes than it holds (checked
  // before anything is allocated) or a record does not hold together.
  virtual bool LoadTypeTable(IMxDataStreamReader* reader, CLnkSymbolData** out);
  // Restores the installed table's own persistent-data image into its symbols (records
  // marked not to be restored are passed over); nothing is counted or logged. 0.
  virtual uint32_t RestorePersistentImage();
  // Writes a buffer made by SaveSymbolsData back into the memory of the symbols of
  // `data` (the installed table when null), item by item by their data types. The
  // lengths advance by what was taken; a symbol that does not fit the rest gives
  // 0x98110705 and nothing advances. A result code.
  virtual MxResult LoadSymbolsData(uint32_t* remaining, const uint8_t** data, uint32_t flag,
                                   CLnkSymbolData* table);

  // ---- saved symbol values (watchserver/lnk_symbols_data_save.cpp) ----
  // The buffer: the value of every symbol of the table's index that extended flag 0x2
  // does not exclude, back to back in index order (a run of bits in the bytes its bits
  // fill). Sum of those sizes (with `entryLengths`: of their entry lengths) into *size.
  virtual MxResult GetSymbolsDataSize(uint32_t* size, CLnkSymbolData* table, bool entryLengths);
  // Reads every such value with ReadSymbolValue(group, offset) into the buffer at
  // *data; *remaining and *data advance by the total. With `flag`, values that hold
  // pointers go through ConvertPointerValue(1, ...): 8-byte symbols with extended
  // flag 0x1 (0x98110706 for another size) and the elements of types with flag
  // 0x800000. A value that does not fit: 0x98110705 and nothing is read.
  virtual MxResult SaveSymbolsData(uint32_t* remaining, uint8_t** data, uint32_t flag,
                                   CLnkSymbolData* table);
  // Describes such a buffer into the writer (which it takes over): {"Name":
  // "pSymData->pSymbolArray", "Length": count, "elements": [{"name", "iGroup", "iOffs",
  // "Size", "Offset"}...]}; "Offset" is baseLength minus the remaining length there.
  virtual MxResult DumpSymbolsDataJson(uint32_t* remaining, uint32_t baseLength, uint8_t** data,
                                       IJsonSaxWriter* writer);
  // Compares such a buffer with the current values, type by type; the first
  // difference is logged through `log` and answers 0x98110706.
  virtual MxResult LnkCompareSymbolsData(uint32_t* remaining, const uint8_t** data,
                                         CLnkSymbolData* table, CLnkLogSink* log);
  // Walks a value of a type (`length` bytes at `address`) and calls
  // ConvertPointerValue(mode, ...) for every element that its type marks with flag
  // 0x800000; 0 or the first error as a result code. Arrays of such types (from
  // dimension `dim`) and arrays of such plain elements have their own walks. Nothing
  // outside the value is touched: an element that does not fit it is passed over.
  virtual MxResult WalkTypeElements(uint32_t mode, const LnkDataTypeEntry* type,
                                    const CLnkSymbolData* table, uint8_t* address, uint64_t length);
  virtual MxResult WalkArrayTypeElements(uint32_t mode, const LnkDataTypeEntry* type, uint32_t dim,
                                         const CLnkSymbolData* table, uint8_t* address,
                                         uint64_t length);
  virtual MxResult WalkArrayElements(uint32_t mode, const LnkDataTypeEntry* type, uint32_t dim,
                                     uint8_t* address, uint64_t length);

  MxResult ConvertAt(uint32_t mode, uint8_t* at, uint64_t room);

  // ---- symbol information for the runtime (watchserver/lnk_symbol_info.cpp) ----
  // The type name of a symbol or path: a null buffer reports the size it needs (name
  // length + 1) in *size; a smaller buffer 0x705 (with the size); 0x710 no symbols or
  // no such name; 0x70E a dynamic symbol with a process-image offset or without type.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetSymbolTypeName(const char* name, uint32_t* size, char* buffer);
  // Type GUID (zeros when none), size, index offset and index group of a handle.
  // 0x709 for handle 0 or no GUID output; the handle's own refusals otherwise.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetSymbolInfoByHandle(uint32_t handle, uint8_t guid[16], uint32_t* size, uint32_t* offset,
                                 uint32_t* group);
  // Releases every interface pointer that the installed table's symbol memory holds;
  // with `clear` the places are set to null.
  virtual void ReleaseInterfacePointers(bool clear);
  // MD5 over the table's sizes, the MD5 of each of its areas (symbols, data types, the
  // persistent image as it stands) and the size of dynamic pool 0.
  virtual MxResult GetStateDigest(uint8_t digest[16]);
  uint32_t RestoreCount() const { return m_nRestoreCount; }

  // ---- retained state: dynamic symbols and notification clients ----
  // Buffer: the pool counters, the dynamic entries per symbol and the free list, then
  // per notification context its clients with their watches. *size grows by the bytes.
  virtual MxResult GetStateSize(uint32_t* size);
  // Writes at *position; *remaining and *position advance (0x98110705 when it ends).
  virtual MxResult SaveState(uint32_t* remaining, uint8_t** position);
  // 0 when the buffer describes the current state, 0x98110706 at the first difference.
  virtual MxResult CompareState(uint32_t* remaining, const uint8_t** position);
  // Takes the state of the buffer. The whole buffer is checked first: one that ends
  // early or does not hold together changes nothing (0x98110705 / 0x98110706).
  virtual MxResult LoadState(uint32_t* remaining, const uint8_t** position);
  // The check that LoadState makes first, alone: the result LoadState would give for a
  // buffer that does not hold together, with *remaining and *position advanced as far
  // as the load would take them; nothing changes.
  MxResult CheckState(uint32_t* remaining, const uint8_t** position);

  // SaveState that also describes every field as JSON into the writer (which it takes
  // over): an array of {"name", "size", "offset", "Value"} objects, lists as {"Name",
  // "Length", "elements"}; offsets are baseLength minus the remaining length.
  virtual MxResult DumpStateJson(uint32_t* remaining, uint32_t baseLength, uint8_t** position,
                                 IJsonSaxWriter* writer);

  // ---- JSON access (index group 0xF070) and JSON export (watchserver/lnk_json_*.cpp) ----
  // Answers a JSON request text (write data, NUL-terminated) with the JSON reply; the
  // text is parsed in place (changed).
  void ProcessJsonRequestInSitu(const HopAddr& source, uint32_t invokeId, uint32_t readLength,
                                uint32_t writeLength, uint8_t* data);
  // The same for callers inside the runtime: a null buffer reports the reply length
  // in *size; otherwise the reply is copied (with a NUL when there is room) and *size
  // is its length. An error number (0x705 buffer shorter than the reply).
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError ProcessJsonRequest(const char* text, uint32_t* size, char* buffer);
  // Stores a JSON value of the named type into size bytes at target: all or nothing.
  // 0 also when the type is unknown or its size differs (nothing written); else an
  // error number (0x700 the text does not fit the type, 0x70A no memory).
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError WriteJsonValue(const char* json, const char* typeName, uint32_t size, uint8_t* target);
  // JSON text of a value of a named type / of the attributes of a type and its members
  // that the filter ("a|b") names; a null buffer asks for the size (text + NUL). An
  // error number.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetValueJsonText(const char* typeName, uint32_t valueSize, const void* value, uint32_t* textSize,
                            char* text);
  // Kept because the runtime's interface names it; nothing in the module calls it.
  LnkError GetTypeJsonText(const char* typeName, const char* filter, uint32_t* textSize, char* text);
  // The same into a writer (null on failure): an error number.
  LnkError WriteValueJson(IJsonSaxWriter* writer, const char* typeName, uint32_t valueSize, const void* value);
  LnkError WriteTypeJson(IJsonSaxWriter* writer, const char* typeName, const char* filter);

  uint8_t SymbolVersion() const { return m_nSymVersion; }

 protected:
  friend class LnkJsonHandler;
  // One JSON request text of length bytes (text[length] is NUL) into reply; an error number.
  // `room`: the longest reply text the caller can take; a longer one answers 0x705.
  LnkError ProcessJsonText(char* text, size_t length, CLnkJsonOut* reply, uint64_t room);

  static bool IsSymbolGroup(uint32_t group) { return group >= LnkGroup::SymbolFirst && group <= LnkGroup::SymbolLast; }
  void SumUpRead(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t readLength,
                 uint32_t writeLength, const uint8_t* data);

  // Request handlers of the symbol groups: each answers its request itself and
  // returns true, or returns false with *error set for a plain error answer.
  bool HandleByNameRequest(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t readLength,
                           uint32_t writeLength, const uint8_t* data, LnkError* error);
  bool DynamicByName(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t readLength,
                     CLnkSymbolData* data, uint32_t handle, LnkError* error);
  bool ValueByHandleRead(const HopAddr& source, uint32_t invokeId, uint32_t handle, uint32_t readLength,
                         LnkError* error);
  bool InfoRead(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset, uint32_t readLength,
                LnkError* error);
  bool UploadSymbols(const HopAddr& source, uint32_t invokeId, uint32_t offset, uint32_t readLength,
                     LnkError* error);
  bool UploadDataTypes(const HopAddr& source, uint32_t invokeId, uint32_t offset, uint32_t readLength,
                       LnkError* error);
  bool DataTypeByName(const HopAddr& source, uint32_t invokeId, uint32_t readLength, uint32_t writeLength,
                      const uint8_t* data, LnkError* error);
  LnkError BindHandle(uint32_t offset, uint32_t length, const uint8_t* data);
  bool ClientLevelRead(const HopAddr& source, uint32_t invokeId, uint32_t offset, uint32_t readLength,
                       LnkError* error);
  LnkError ClientLevelWrite(const HopAddr& source, uint32_t offset, uint32_t length);
  void DropLevelInterfaceIfUnused();
  // 0xF005 read-write: invokes the method (or a property's getter) of a dynamic handle.
  bool InvokeByHandle(const HopAddr& source, uint32_t invokeId, uint32_t handle, uint32_t readLength,
                      uint32_t writeLength, const uint8_t* data, LnkError* error);
  // The place of the object of an accessor entry (the end of its chain).
  LnkError AccessorPlace(LnkDynSymbolArrayEntry* entry, uint8_t** place);

 public:
  // ---- notification methods (watchserver/lnk_notify_method_calls.cpp) ----
  // Calls the first (or the second) notification method of a dynamic handle on its
  // object with the method's argument bytes; *length in: room of `out`, out: bytes
  // answered. An error number: 0x70D no notification methods at the handle's end,
  // 0x70B no second method, else as for a method call.
  LnkError CallNotifyMethod(uint32_t handle, bool second, uint32_t* length, uint8_t* out);
  // The result size of the second notification method of a dynamic handle, 0 when
  // there is none; *isNotify tells whether the handle names notification methods.
  uint32_t NotifyCompareSize(uint32_t handle, bool* isNotify);
  // Sends one notification whose sample is the first notification method's result:
  // 0 when sent, 1 otherwise. Only entries whose samples a device class takes through
  // its own hook are sent this way; no device class of this module takes any, so the
  // answer is always 1.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  virtual uint32_t SendMethodNotification(const HopAddr& target, uint32_t notificationHandle, uint32_t maxSize,
                                          int64_t time, uint32_t dynHandle) {
    return 1;
  }

 protected:
  LnkError AccessInfo(uint32_t handle, uint8_t answer[8]);
  LnkError AddNotificationRequest(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                  const uint8_t* attrib, uint32_t* handle);
  // 0xF090: 1 when a context from the server index on holds a client of the address.
  bool WatchClientAccept(const HopAddr& address) const;
  bool WatchClientList(const HopAddr& source, uint32_t invokeId, uint32_t readLength, LnkError* error);
  // The requester of a notification request (the real one for a sub-request); false
  // when a sub-request has none.
  bool NotificationRequester(const HopAddr& source, uint32_t invokeId, HopAddr* requester);
  void EndWatchClient(uint32_t context, CLnkWatchClient* client);
  // A client of a requester with a level (or of any requester under a global level)
  // stamps its notifications by the level's time.
  void SetClientTimestampSource(CLnkWatchClient* client, const HopAddr& requester);

  // Values of a static symbol (the slot has passed the handle checks).
  LnkError ReadStaticValue(LnkSymbolIndexEntry* entry, uint32_t* length, uint8_t* destination);
  LnkError WriteStaticValue(CLnkSymbolData* data, LnkSymbolIndexEntry* entry, bool typed, uint32_t length,
                            const uint8_t* source);
  uint8_t* SymbolAddress(LnkSymbolIndexEntry* entry);
  // Dynamic symbols: the path behind a static symbol, address, values, release.
  // `fault` (lnk_symbol_path.cpp) receives the message of a failure and an owner redirect.
  LnkError ParseSymbolPath(CLnkSymbolData* data, LnkSymbolIndexEntry* symbol, const char* rest, size_t restLength,
                           size_t nameLength, uint32_t* handle, const LnkDataTypeEntry* explicitType,
                           bool noShare, struct LnkPathFault* fault);
  LnkError ResolveSymbolName(CLnkSymbolData* data, const char* name, size_t length, uint32_t* handle, bool noShare,
                             struct LnkPathFault* fault);
  // Logs the failure of a path, or another failure line of a request (a JSON reply that
  // did not fit after its items ran): at most once a minute per distinct line, repeats
  // counted.
  void LogPathFault(const struct LnkPathFault& fault, const char* name, size_t length);
  // Reports the counts of lines whose minute is over at `now` (except the line of
  // `kind` and `text`, whose failure is being logged) and frees their places.
  void ReportPathFaultCounts(const char* kind, const char* text, size_t length, int64_t now);
 public:
  // Reports every count of a failed path's line whatever its minute and forgets the
  // lines (before the device's log goes away).
  void ReportAllPathFaultCounts();
  // Reports the counts of failed paths' lines whose minute is over, whether requests
  // come or not: called in the device's cycle and notification passes (a look at one
  // atomic word while nothing is counted).
  void ReportDueFaultCounts();
 protected:
  // *valueSize (when given): the bytes of the value there (an any-size array's size
  // follows its lengths). With behindGetter given, a property link is not followed (its
  // getter is task code): *behindGetter tells that the address lies behind one, and
  // *address is null then.
  LnkError ResolveDynAddress(LnkDynSymbolArrayEntry* entry, uint8_t** address, uint64_t* bitOffset,
                             uint64_t* valueSize = nullptr, bool* behindGetter = nullptr);
  // Offset and size of an any-size array's part: lengths read beside the pointer whose
  // place is `pointerPlace` (the outer entry's area when `outer`). An error number.
  LnkError AnySizePart(const LnkDynSymbolArrayEntry* pointer, const LnkDynSymbolArrayEntry* target,
                       uint8_t* pointerPlace, bool outer, uint64_t* offset, uint64_t* size);
  LnkError ReadDynValue(LnkDynSymbolArrayEntry* entry, uint32_t* length, uint8_t* destination,
                        const CLnkSymbolData* data = nullptr);
  // The symbol entry record of a dynamic symbol in a response buffer of
  // min(readLength, record length) bytes; null with the error set.
  uint8_t* DynSymbolReadWrite(const CLnkSymbolData* data, const LnkDynSymbolArrayEntry* entry, uint32_t readLength,
                                LnkError* error);
  // "DEREF OF" values through their copy list (watchserver/lnk_deref_copy.cpp).
  LnkError CopyDerefEntry(const CLnkSymbolData* data, LnkDynSymbolArrayEntry* entry, uint8_t* block, bool write);
  LnkError WriteDynValue(CLnkSymbolData* data, LnkDynSymbolArrayEntry* entry, bool typed, uint32_t length,
                         const uint8_t* source);
  static void GiveBackPoolMemory(void* server, uint8_t* memory);
  // The input and output of an accessor call (InvokeAccessorOfHandle).
  struct LnkAccessorArgs {
    const uint8_t* input;
    uint32_t inputLength;
    uint32_t* outputLength;
    uint8_t* output;
    uint32_t* answerBytes;
  };
  // InvokeAccessorOfHandle with `args`, or without them its probe.
  LnkError AccessorOfHandle(uint32_t handle, LnkAccessorCall which, const LnkAccessorArgs* args);
  // Installs a table with the table lock held (see LnkSymbolDownload2).
  LnkError SwitchSymbolData(CLnkSymbolData* data);
  // The line of an online change that is not installed, with its reason.
  void LogRefusedChange(const char* reason);
  // A merged view installed with the table lock held (see PerformSymbolOnlineChange).
  MxResult InstallMergedView(const void* addKey, const uint8_t* add, uint32_t addLength, const void* removeKey);
  bool InstallEmptyTable();

  uint32_t m_nReserved = 0;
  uint8_t m_nSymVersion = 0;
  CLnkSymbolData* m_pSymData = nullptr;  // swapped and referenced under m_lock
  bool m_bPoolRequestPending = false;
  bool m_bPoolRefused = false;      // the last pool request was refused at m_nPoolRefusedAt
  int64_t m_nPoolRefusedAt = 0;     // (under m_lock)
  uint32_t m_nStaticHandleCounter = 0;
  CLnkRequestTable m_requests;
  CLnkClientMap m_clients;
  IMxBase* m_pLevelInterface = nullptr;  // under m_lock
  uint32_t m_nGlobalLevel = 0;
  mutable CMxSpinLock m_lock;
  // Held by whatever installs, merges, readies against or drops a table, from its first
  // look at the installed table to the switch, and by binds of handles into its slots:
  // a second download waits for the first. Taken before any other lock.
  CMxSpinLock m_tableLock;
  uint32_t m_nSwitches = 0;  // tables installed so far (under m_tableLock)
  mutable CLnkNotifyLock m_notifyLock;
  uint32_t m_nLastNotificationHandle = 1;
  CLnkWatchClientList** m_pparrWatchClients = nullptr;
  uint32_t m_nContextCount = 0;
  uint32_t m_nCycleTime = 0;
  uint32_t m_nMinWatchSize = kLnkMinWatchSizeFloor;
  uint32_t m_nRestoreCount = 0;
  CLnkRepeatLog m_pathFaults;  // lines of failed symbol paths
  uint8_t m_bDirectAnswer = 0;
  uint32_t m_nContextId = 0xFFFFFFFFu;
};

// Holds the installed table for the length of one request.
class LnkDataRef {
 public:
  explicit LnkDataRef(const CLnkWatchServerR0& server) : m_data(server.AcquireSymbolData()) {}
  ~LnkDataRef() {
    if (m_data != nullptr) m_data->Release();
  }
  LnkDataRef(const LnkDataRef&) = delete;
  LnkDataRef& operator=(const LnkDataRef&) = delete;
  CLnkSymbolData* get() const { return m_data; }
  // For a name resolved again in the table that replaced this one.
  CLnkSymbolData** place() { return &m_data; }
  bool Loaded() const { return m_data != nullptr && m_data->Loaded(); }

 private:
  CLnkSymbolData* m_data;
};
