/*
 * Serves the symbol index groups of the link protocol on top of the base device. Read, write and
 * read-write indications first hand non-symbol groups and unknown groups to the base class. They
 * refuse the always-refused groups, and otherwise dispatch to handlers that either answer
 * themselves or leave an error for a plain answer. Answers aimed at a sum-up address complete a
 * pending request instead of going out. A response buffer made by AllocResponseBuffer is always
 * consumed by SendResponseBuffer. Sum-up reads gather many value reads into one such buffer.
 */
#include "watchserver/lnk_watch_server.h"

#include <cstring>

#include "module/base/mx_util.h"
#include "module/messaging/lnk_host.h"

CLnkWatchServerR0::CLnkWatchServerR0() {
  uint32_t value = 0;
  // The registry value replaces the default only when it is above the floor. A missing or smaller
  // value keeps the built-in minimum.
  if (RegQueryDword(kLnkRegKeySystem, kLnkRegMinWatchSize, &value) && value > kLnkMinWatchSizeFloor)
    m_nMinWatchSize = value;
}

CLnkWatchServerR0::~CLnkWatchServerR0() {
  // Clients are dropped before the symbol data and the level interface are released.
  MxIgnore(DropAllClients(), "teardown: nothing left to undo");
  ReleaseSymbolData();
  if (m_pLevelInterface != nullptr) m_pLevelInterface->Release();
}

int64_t CLnkWatchServerR0::GetCurrentTime(int64_t* ticks) {
  // The same module system time is returned and, when asked, also stored in *ticks.
  int64_t now = LnkModuleSystemTime();
  if (ticks != nullptr) *ticks = now;
  return now;
}


// ---- answers --------------------------------------------------------------------------

MxResult CLnkWatchServerR0::CompletePendingRequest(uint32_t invokeId, uint32_t result, uint32_t length,
                                                   const void* data) {
  return m_requests.Complete(invokeId, result, length, data);
}

MxResult CLnkWatchServerR0::LnkWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result) {
  // Answers for a sum-up address go to the pending-request table under their invoke id, not to the
  // base device.
  if (LnkIsSumUpAddress(target)) return CompletePendingRequest(invokeId, result, 0, nullptr);
  return CLnkDeviceR0::LnkWriteRes(target, invokeId, result);
}

MxResult CLnkWatchServerR0::LnkReadRes(const HopAddr& target, uint32_t invokeId, uint32_t result, uint32_t length,
                                       const void* data) {
  if (LnkIsSumUpAddress(target)) return CompletePendingRequest(invokeId, result, length, data);
  return CLnkDeviceR0::LnkReadRes(target, invokeId, result, length, data);
}

MxResult CLnkWatchServerR0::LnkReadWriteRes(const HopAddr& target, uint32_t invokeId, uint32_t result,
                                            uint32_t length, const void* data) {
  if (LnkIsSumUpAddress(target)) return CompletePendingRequest(invokeId, result, length, data);
  return CLnkDeviceR0::LnkReadWriteRes(target, invokeId, result, length, data);
}

uint8_t* CLnkWatchServerR0::AllocResponseBuffer(uint32_t length, uint32_t result) {
  // The size is summed in 64 bits, so a length near UINT32_MAX gives null instead of a short
  // buffer. The header is zeroed, and the result and length words are written.
  uint64_t size = uint64_t(length) + kLnkResBufData;
  if (size > UINT32_MAX) return nullptr;
  uint8_t* buffer = AllocCmdData(static_cast<uint32_t>(size));
  if (buffer == nullptr) return nullptr;
  std::memset(buffer, 0, kHopHeaderSize);
  HopPutU32(buffer + kLnkResBufResult, result);
  HopPutU32(buffer + kLnkResBufLength, length);
  return buffer;
}

MxResult CLnkWatchServerR0::SendResponseBuffer(bool readWrite, const HopAddr& target, uint32_t invokeId,
                                               uint8_t* buffer) {
  if (buffer == nullptr) return MX_E_POINTER;
  uint32_t result = HopGetU32(buffer + kLnkResBufResult);
  // A nonzero result sends no data, whatever length the buffer holds. The buffer is freed after
  // the send whether or not it succeeded.
  uint32_t length = result != 0 ? 0 : HopGetU32(buffer + kLnkResBufLength);
  const uint8_t* data = length != 0 ? buffer + kLnkResBufData : nullptr;
  MxResult r = readWrite ? LnkReadWriteRes(target, invokeId, result, length, data)
                         : LnkReadRes(target, invokeId, result, length, data);
  FreeCmdData(buffer);
  return r;
}

namespace {
// Groups that every command is refused on, whatever the store holds.
bool IsAlwaysRefused(uint32_t group) {
  return group == LnkGroup::RefusedA || group == LnkGroup::RefusedB || group == LnkGroup::RefusedC ||
         group == LnkGroup::RefusedD;
}
}  // namespace

// ---- indications ----------------------------------------------------------------------
// Every handler either answers itself or leaves an error number for a plain answer.

void CLnkWatchServerR0::LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                   uint32_t length) {
  if (!IsSymbolGroup(group)) {
    // Groups outside the symbol range are left to the base device unchanged.
    CLnkDeviceR0::LnkReadInd(source, invokeId, group, offset, length);
    return;
  }
  if (IsAlwaysRefused(group)) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::AccessRefused.Number(), 0, nullptr), "the requester times out");
    return;
  }
  LnkError error = LnkErr::None;
  switch (group) {
    case LnkGroup::ValueByHandle:
      // A handler that returns true has already answered. Otherwise its error is sent as a plain
      // answer after the switch.
      if (ValueByHandleRead(source, invokeId, offset, length, &error)) return;
      break;
    case LnkGroup::SymbolVersion:
    case LnkGroup::SymbolUploadInfo:
    case LnkGroup::UploadInfo2:
    case LnkGroup::AddressByHandle:
    case LnkGroup::EntryByHandle:
    case LnkGroup::AccessInfo:
      if (InfoRead(source, invokeId, group, offset, length, &error)) return;
      break;
    case LnkGroup::SymbolUpload:
      if (UploadSymbols(source, invokeId, offset, length, &error)) return;
      break;
    case LnkGroup::DataTypeUpload:
      if (UploadDataTypes(source, invokeId, offset, length, &error)) return;
      break;
    case LnkGroup::ClientLevel:
      if (ClientLevelRead(source, invokeId, offset, length, &error)) return;
      break;
    case LnkGroup::SucceedA:
    case LnkGroup::SucceedB:
      // These groups are acknowledged with success and no data.
      error = LnkErr::None;
      break;
    case LnkGroup::Incompatible:
      error = LnkErr::Incompatible;
      break;
    case LnkGroup::WatchClientList:
      if (WatchClientList(source, invokeId, length, &error)) return;
      break;
    default:
      CLnkDeviceR0::LnkReadInd(source, invokeId, group, offset, length);
      return;
  }
  MxIgnore(LnkReadRes(source, invokeId, error.Number(), 0, nullptr), "the requester times out");
}

void CLnkWatchServerR0::LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                    uint32_t length, const uint8_t* data) {
  if (!IsSymbolGroup(group)) {
    CLnkDeviceR0::LnkWriteInd(source, invokeId, group, offset, length, data);
    return;
  }
  if (IsAlwaysRefused(group)) {
    MxIgnore(LnkWriteRes(source, invokeId, LnkErr::AccessRefused.Number()), "the requester times out");
    return;
  }
  LnkError error = LnkErr::None;
  switch (group) {
    case LnkGroup::ValueByHandle:
    case LnkGroup::ValueByHandleTyped:
      error = MxLnkErrorOf(WriteSymbolValue(group, offset, length, data));
      break;
    case LnkGroup::BindHandle:
      error = BindHandle(offset, length, data);
      break;
    case LnkGroup::ReleaseHandle: {
      // Length 0 takes the handle from the offset, and length 4 takes it from the data.
      if (length != 0 && length != 4) {
        error = LnkErr::SizeWrong;
        break;
      }
      const uint32_t handle = length == 4 ? HopGetU32(data) : offset;
      CLnkSymbolData* table = AcquireSymbolData();
      if (table == nullptr || !table->Loaded()) {
        error = LnkErr::SymbolNotFound;
      } else if ((handle >> 24) != table->Prefix()) {
        error = LnkErr::WrongHandlePrefix;
      } else {
        error = ReleaseHandle(handle);
      }
      // The acquired table reference is given back even when the table was not loaded.
      if (table != nullptr) table->Release();
      break;
    }
    case LnkGroup::SymbolDownload:
    case LnkGroup::SymbolDownload2:
      error = InstallDownload(group, data, length);
      break;
    case LnkGroup::ClientLevel:
      error = ClientLevelWrite(source, offset, length);
      break;
    case LnkGroup::Incompatible:
      error = LnkErr::Incompatible;
      break;
    default:
      CLnkDeviceR0::LnkWriteInd(source, invokeId, group, offset, length, data);
      return;
  }
  MxIgnore(LnkWriteRes(source, invokeId, error.Number()), "the requester times out");
}

void CLnkWatchServerR0::LnkReadWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                        uint32_t readLength, uint32_t writeLength, const uint8_t* data) {
  if (!IsSymbolGroup(group)) {
    CLnkDeviceR0::LnkReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
    return;
  }
  if (IsAlwaysRefused(group)) {
    MxIgnore(LnkReadWriteRes(source, invokeId, LnkErr::AccessRefused.Number(), 0, nullptr), "the requester times out");
    return;
  }
  LnkError error = LnkErr::None;
  switch (group) {
    case LnkGroup::HandleByName:
    case LnkGroup::ValueByName:
    case LnkGroup::InfoByName:
    case LnkGroup::EntryByName:
    case LnkGroup::AccessInfo:
      if (HandleByNameRequest(source, invokeId, group, readLength, writeLength, data, &error)) return;
      break;
    case LnkGroup::ValueByHandle:
      // Only method and property accessors (dynamic handles) are invoked this way.
      if (InvokeByHandle(source, invokeId, offset, readLength, writeLength, data, &error)) return;
      break;
    case LnkGroup::DataTypeByName:
      if (DataTypeByName(source, invokeId, readLength, writeLength, data, &error)) return;
      break;
    case LnkGroup::Json:
      // The request block is the server's for the length of the indication: parsed in place.
      ProcessJsonRequestInSitu(source, invokeId, readLength, writeLength, const_cast<uint8_t*>(data));
      return;
    case LnkGroup::SumUpRead:
    case LnkGroup::SumUpReadEx:
      SumUpRead(source, invokeId, group, offset, readLength, writeLength, data);
      return;
    case LnkGroup::WatchClientAccept: {
      // The data must be exactly one 8-byte address. The answer is one word: 1 when the client was
      // accepted, 0 otherwise.
      if (writeLength != 8) {
        error = LnkErr::SizeWrong;
        break;
      }
      uint8_t answer[4];
      HopPutU32(answer, WatchClientAccept(HopAddr_Load(data)) ? 1 : 0);
      AnswerBytes(true, source, invokeId, answer, 4);
      return;
    }
    default:
      CLnkDeviceR0::LnkReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
      return;
  }
  MxIgnore(LnkReadWriteRes(source, invokeId, error.Number(), 0, nullptr), "the requester times out");
}

// Sum-up read: records {group, offset, length}; with result words (index offset n)
// each record answers its own error, without them the first failure ends it.
void CLnkWatchServerR0::SumUpRead(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                  uint32_t readLength, uint32_t writeLength, const uint8_t* data) {
  auto refuse = [&](LnkError error) {
    MxIgnore(LnkReadWriteRes(source, invokeId, error.Number(), 0, nullptr), "the requester times out");
  };
  // Each record is 12 bytes, so the write length must be a nonzero multiple of 12.
  if (writeLength == 0 || writeLength % 12 != 0) return refuse(LnkErr::SizeWrong);
  const uint32_t n = writeLength / 12;
  // The offset picks the answer form: 0 means no result words, and n means one result word per
  // record.
  if (offset != 0 && offset != n) return refuse(LnkErr::OffsetNotServed);
  const bool withResults = offset == n;
  const bool withLengths = withResults && group == LnkGroup::SumUpReadEx;
  uint64_t valuesLength = 0;
  // The record lengths are summed in 64 bits, so many large records cannot wrap. For example,
  // three records of 4, 2 and 8 bytes in the extended form need 24 head bytes plus 14, so
  // readLength must be 38.
  for (uint32_t i = 0; i < n; ++i) valuesLength += HopGetU32(data + 12 * i + 8);
  const uint64_t headLength = (withResults ? 4ull * n : 0) + (withLengths ? 4ull * n : 0);
  const uint64_t answerLength = headLength + valuesLength;
  if (answerLength != readLength || answerLength > kLnkMaxSumUpAnswerLength) return refuse(LnkErr::SizeWrong);

  uint8_t* buffer = AllocResponseBuffer(readLength, 0);
  if (buffer == nullptr) return refuse(LnkErr::NoMemory);
  uint8_t* answer = buffer + kLnkResBufData;
  // A value read shorter than its record must not leave stale bytes in the answer.
  if (readLength != 0) std::memset(answer, 0, readLength);
  uint8_t* value = answer + headLength;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* rec = data + 12 * i;
    const uint32_t want = HopGetU32(rec + 8);
    uint32_t got = want;
    // Each record reads straight into its own slot, which begins after the head and after all
    // earlier records' requested lengths.
    MxResult r = ReadSymbolValue(HopGetU32(rec), HopGetU32(rec + 4), &got, value);
    if (MxSucceeded(r) && got > want) got = want;
    const LnkError error = MxLnkErrorOf(r);
    if (!withResults) {
      // Without result words, the first failure answers with its error and no data, and any values
      // already read are dropped.
      if (error != LnkErr::None) {
        HopPutU32(buffer + kLnkResBufResult, error.Number());
        MxIgnore(SendResponseBuffer(true, source, invokeId, buffer), "the requester times out");
        return;
      }
    } else if (withLengths) {
      HopPutU32(answer + 8 * i, error.Number());
      // A failed record reports its requested length, and a good one reports the bytes it actually
      // read.
      HopPutU32(answer + 8 * i + 4, error != LnkErr::None ? want : got);
    } else {
      HopPutU32(answer + 4 * i, error.Number());
    }
    // A failed slot is zeroed, and every slot advances by its requested length, so the later
    // records keep their places.
    if (error != LnkErr::None && want != 0) std::memset(value, 0, want);
    value += want;
  }
  MxIgnore(SendResponseBuffer(true, source, invokeId, buffer), "the requester times out");
}
