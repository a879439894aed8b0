// The batched field requests of the Lnk provider: every resolved field is queued,
// and the provider's cycle exchanges the queued fields' values with the task at the
// provider's routing address (parameters 0x3130006 and 0x3130007), at most once a
// second, through read-write requests at index group 0x1000.
#include <cstring>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "pubsub/opcua_provider.h"

namespace {
constexpr uint32_t kSendPeriodMs = 1000;
}  // namespace

HopAddr COpcUaProvider::RequestAddress() const {
  uint8_t netId[6];
  HopPutU32(netId, m_address);
  HopPutU16(netId + 4, m_addressWord);
  return HopAddr_Make(netId, m_nPort);
}

MxResult COpcUaLnkProvider::QueueFieldRequest(uint32_t fieldIndex, const char* name, const OpcUaFieldTypeDesc* desc,
                                              uint32_t flag) {
  if (desc == nullptr) return MX_E_DATA_INVALID;
  // A value takes the value size of its data type once per element in an answer.
  const uint64_t readSize = uint64_t(LnkValueSizeOfDataType(desc->dataType, desc->copySize)) *
                            OpcUaFieldTypeDescElementCount(*desc);
  if (readSize > kLnkFieldBlockMax) return MX_E_DATA_INVALID;
  const uint8_t flags = (flag & 1u) != 0 ? kLnkFieldWritten : 0;
  return m_fieldRequests.Push(desc->symbolHandle, fieldIndex, name, static_cast<uint32_t>(strnlen(name, kLnkMaxSymbolName)),
                              flags, desc->totalSize, static_cast<uint32_t>(readSize));
}

MxResult COpcUaLnkProvider::RebuildRequests(uint8_t* block, uint32_t) {
  const MxResult r = m_fieldRequests.Rebuild();
  if (block != nullptr) {
    HopPutU32(block, m_fieldRequests.ReadBlockLength());
    HopPutU32(block + 4, m_fieldRequests.ReadAnswerLength());
    HopPutU32(block + 8, m_fieldRequests.WriteBlockLength());
  }
  return r;
}

MxResult COpcUaLnkProvider::Cycle() {
  ReportDueFaultCounts();
  if (m_fieldRequests.RebuildPending()) {
    const MxResult r = m_fieldRequests.Rebuild();
    if (MxFailed(r)) return r;
  }
  if (m_fieldRequests.Count() == 0 || !m_sendTimer.IsExpired()) return MX_OK;
  const HopAddr target = RequestAddress();
  // A request that cannot be sent is sent again after the send period.
  if (m_fieldRequests.ReadBlock() != nullptr)
    MxIgnore(LnkReadWriteReq(target, kLnkFieldReadInvokeId, kLnkFieldRequestGroup, kLnkFieldReadOffset,
                             m_fieldRequests.ReadAnswerLength(), m_fieldRequests.ReadBlockLength(),
                             m_fieldRequests.ReadBlock()),
             "sent again after the send period");
  if (m_fieldRequests.WrittenCount() != 0) MxIgnore(WriteRequests(), "sent again after the send period");
  m_sendTimer.Start(kSendPeriodMs);
  return MX_OK;
}

MxResult COpcUaLnkProvider::WriteRequests() {
  const MxResult r = m_fieldRequests.FillWriteBlock();
  if (MxFailed(r)) return r;
  return LnkReadWriteReq(RequestAddress(), kLnkFieldWriteInvokeId, kLnkFieldRequestGroup, kLnkFieldWriteOffset,
                         4 * m_fieldRequests.WrittenCount(), m_fieldRequests.WriteBlockLength(),
                         m_fieldRequests.WriteBlock());
}

void COpcUaLnkProvider::LnkReadWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result, uint32_t length,
                                        const uint8_t* data) {
  // Only the answer of the task asked fills the fields: another sender cannot. The
  // write answer's results are taken without a word: nothing waits on them.
  const bool fromTask = HopAddr_Equal(source, RequestAddress());
  if (fromTask && invokeId == kLnkFieldWriteInvokeId) return;
  const bool readAnswer = fromTask && invokeId == kLnkFieldReadInvokeId && result == 0;
  if (readAnswer && MxSucceeded(m_fieldRequests.ApplyReadAnswer(data, length))) return;
  // The next read asks again; a task that keeps failing shows as a count, and the
  // reason is only put in words when a line is due.
  int64_t now = 0;
  OsQuerySystemTime(&now);
  if (!m_answerLines.Due(m_nAnswersRefused, now) || Device() == nullptr) return;
  char why[256];
  if (!fromTask)
    MxSnprintf(why, sizeof why, "it came from another address than the task asked");
  else if (invokeId != kLnkFieldReadInvokeId)
    MxSnprintf(why, sizeof why, "its invoke id %u was never sent", invokeId);
  else if (result != 0)
    MxSnprintf(why, sizeof why, "the task answered %s", MxLnkErrorText(LnkError::FromNumber(result)).text);
  else
    MxSnprintf(why, sizeof why, "its %u bytes end before the last field read", length);
  Device()->Log(OpcUaPsLog::Error, this, "Answer to the field read refused: %s; the fields keep their values (%u refused so far).",
                why, m_nAnswersRefused);
}
