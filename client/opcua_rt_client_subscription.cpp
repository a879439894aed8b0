// COpcUaRtClient: the subscription mode: one subscription with one monitored item
// per list node, Publish with acknowledgements, data changes into the nodes and the
// keep-alive supervision.
#include <cmath>
#include <cstring>

#include "client/opcua_node_common.h"
#include "client/opcua_rt_client.h"
#include "client/opcua_rt_session.h"
#include "module/base/mx_result_text.h"
#include "module/messaging/lnk_log.h"


namespace {
constexpr uint32_t kAttributeValue = 13;
constexpr int32_t kTimestampsSource = 0;
constexpr int32_t kTimestampsServer = 1;
constexpr uint32_t kDataChangeNotification = 811;
bool IsBad(uint32_t status) { return (status & 0x80000000u) != 0; }
// Publish answers that say the subscription is gone: BadNoSubscription,
// BadSubscriptionIdInvalid, BadSessionIdInvalid, BadSessionClosed.
bool IsSubscriptionGone(uint32_t status) {
  return status == 0x80790000u || status == 0x80280000u || status == 0x80250000u || status == 0x80260000u;
}
}  // namespace

// The lifetime asked for: the setting, or longer when that is shorter than a late answer
// may take. Between a Publish answer and the next Publish that it lets go out, the
// server holds no Publish of ours for as long as the answer takes to arrive, which the
// service time-out allows; a subscription whose lifetime is shorter would end there.
uint32_t COpcUaRtClient::RequestedLifetimeCount() const {
  if (m_nPublishingInterval == 0) return m_nLifetimeCount;
  const uint64_t lateMs = uint64_t(m_nServiceTimeout) + kOpcUaRtSupervisionMarginMs;
  const uint64_t needed = (lateMs + m_nPublishingInterval - 1) / m_nPublishingInterval + 1;
  if (needed <= m_nLifetimeCount) return m_nLifetimeCount;
  return needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(needed);
}

MxResult COpcUaRtClient::SendCreateSubscription() {
  CreateSubscriptionRequest request;
  request.RequestedPublishingInterval = double(m_nPublishingInterval);
  m_nRequestedLifetime = RequestedLifetimeCount();
  request.RequestedLifetimeCount = m_nRequestedLifetime;
  request.RequestedMaxKeepAliveCount = m_nMaxKeepAliveCount;
  request.MaxNotificationsPerPublish = m_nMaxNotifications;
  request.PublishingEnabled = 1;
  request.Priority = m_nPriority;
  MxResult r = m_pSession->SendRequest(OpcUaRtReq::CreateSubscription, &request);
  if (MxSucceeded(r)) ++m_nOutstanding;
  return r;
}

MxResult COpcUaRtClient::SendCreateMonitoredItems() {
  if (m_nListNodes == 0) {
    m_nCycleState = OpcUaRtCycle::Operating;
    return MX_OK;
  }
  CreateMonitoredItemsRequest request;
  request.SubscriptionId = m_nSubscriptionId;
  request.TimestampsToReturn = m_bSourceTimestamps != 0 ? kTimestampsSource : kTimestampsServer;
  if (MxFailed(request.ItemsToCreate.Resize(int32_t(m_nListNodes)))) return MX_E_NO_MEMORY;
  uint32_t k = 0;
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    const ReadList& list = m_pReadLists[i];
    for (int32_t j = 0; j < list.ids->Count() && k < m_nListNodes; ++j, ++k) {
      MonitoredItemCreateRequest& item = request.ItemsToCreate[k];
      item.ItemToMonitor.NodeId = (*list.ids)[uint32_t(j)].NodeId;
      item.ItemToMonitor.AttributeId = kAttributeValue;
      item.RequestedParameters.ClientHandle = list.keys[j];
      // The node's monitoring settings: mode, discard, queue, sampling, filter.
      uint8_t settings[24] = {};
      IOpcUaClientItem* node = FindNode(list.keys[j]);
      IMxObject* obj = nullptr;
      if (node != nullptr && MxSucceeded(node->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj)))) {
        uint32_t len = sizeof(settings);
        void* p = settings;
        if (MxSucceeded(obj->GetObjPara(OpcUaRtClientPid::NodeMonitoring, &len, &p, 0)) && p != settings &&
            len == sizeof(settings))
          std::memcpy(settings, p, sizeof(settings));
        obj->Release();
      }
      item.MonitoringMode = settings[0];
      item.RequestedParameters.DiscardOldest = settings[1] != 0 ? 1 : 0;
      item.RequestedParameters.QueueSize = HopGetU16(settings + 2);
      item.RequestedParameters.SamplingInterval = double(int32_t(HopGetU32(settings + 4)));
      auto* filter = MxNew<DataChangeFilter>();
      if (filter == nullptr) return MX_E_NO_MEMORY;
      filter->Trigger = int32_t(HopGetU32(settings + 8));
      filter->DeadbandType = HopGetU32(settings + 12);
      filter->DeadbandValue = le::Get<double>(settings + 16);
      item.RequestedParameters.Filter.Reset(filter, true);
    }
  }
  MxResult r = m_pSession->SendRequest(OpcUaRtReq::CreateMonitoredItems, &request);
  if (MxSucceeded(r)) ++m_nOutstanding;
  return r;
}

void COpcUaRtClient::OnCreateSubscriptionResponse(uint32_t serviceResult, uint32_t, uint32_t subscriptionId,
                                                  double revisedPublishingInterval, uint32_t revisedMaxKeepAliveCount,
                                                  uint32_t revisedLifetimeCount) {
  if (m_nOutstanding != 0) --m_nOutstanding;
  if (m_nCycleState != OpcUaRtCycle::CreateSubscription) return;
  if (IsBad(serviceResult)) {
    EnterError("CreateSubscription", serviceResult);
    return;
  }
  // A revised interval is a Double from the server: one that is no number of
  // milliseconds this client can time (negative, NaN, past 32 bits) is refused.
  if (!(revisedPublishingInterval >= 0) || revisedPublishingInterval >= 4294967295.5) {
    LogRepeated(&m_eventLine, "OPCUA:Subscription: RevisedPublishingInterval %g refused, reset Connection!",
                revisedPublishingInterval);
    m_nCycleState = OpcUaRtCycle::CountReset;
    return;
  }
  Log(kLnkLogInfo, "OPCUA:Subscription: created with ID: %ul | 0x%08X", subscriptionId, subscriptionId);
  // The lifetime asked for may be longer than the setting (RequestedLifetimeCount): it is
  // revised only when the server grants another.
  if (revisedLifetimeCount != m_nRequestedLifetime)
    Log(kLnkLogInfo, "OPCUA:Subscription: RevisedLifetimeCount: %d", int32_t(revisedLifetimeCount));
  m_nLifetimeCount = revisedLifetimeCount;
  const auto interval = static_cast<uint32_t>(std::llround(revisedPublishingInterval));
  if (interval != m_nPublishingInterval) {
    Log(kLnkLogInfo, "OPCUA:Subscription: RevisedPublishingInterval: %d", int32_t(interval));
    m_nPublishingInterval = interval;
  }
  if (revisedMaxKeepAliveCount != m_nMaxKeepAliveCount) {
    Log(kLnkLogInfo, "OPCUA:Subscription: RevisedMaxKeepAliveCount: %d", int32_t(revisedMaxKeepAliveCount));
    m_nMaxKeepAliveCount = revisedMaxKeepAliveCount;
  }
  m_nSubscriptionId = subscriptionId;
  m_nRevisedMaxKeepAlive = revisedMaxKeepAliveCount;
  m_nKeepAliveCountdown = revisedMaxKeepAliveCount;
  m_nCycleState = OpcUaRtCycle::CreateMonitoredItems;
}

void COpcUaRtClient::OnCreateMonitoredItemsResponse(uint32_t serviceResult, uint32_t,
                                                    const OpcUaArray<MonitoredItemCreateResult>&,
                                                    const OpcUaArray<OpcUaDiagnosticInfo>&) {
  if (m_nOutstanding != 0) --m_nOutstanding;
  if (m_nCycleState != OpcUaRtCycle::CreateMonitoredItems) return;
  if (IsBad(serviceResult)) {
    EnterError("CreateMonitoredItems", serviceResult);
    return;
  }
  m_nCycleState = OpcUaRtCycle::Operating;
  m_publishTimer.Start(0);
}

MxResult COpcUaRtClient::SendPublish() {
  // The acknowledgements are a view of the kept block: nothing is allocated.
  m_publish.SubscriptionAcknowledgements.Borrow(m_acks.Data(), int32_t(m_nAcks));
  MxResult r = m_pSession->SendRequest(OpcUaRtReq::Publish, &m_publish);
  m_publish.SubscriptionAcknowledgements.Borrow(nullptr, 0);
  if (MxSucceeded(r)) {
    ++m_nOutstanding;
    m_nAcks = 0;
    uint64_t ms = uint64_t(m_nPublishingInterval) * (m_nLifetimeCount != 0 ? m_nLifetimeCount : 1);
    m_publishTimer.Start(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms));
  }
  return r;
}

void COpcUaRtClient::StepSubscription() {
  if (m_publishTimer.IsExpired() && m_nOutstanding != 0) {
    if (m_nKeepAliveCountdown == 0) {
      Log(kLnkLogError, "OPCUA:Subscription: Keepalives reached maximum, reset Connection!");
      m_nCycleState = OpcUaRtCycle::CountReset;
      return;
    }
    --m_nKeepAliveCountdown;
    uint64_t ms = uint64_t(m_nPublishingInterval) * (m_nLifetimeCount != 0 ? m_nLifetimeCount : 1);
    m_publishTimer.Start(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms));
  }
  if (m_nOutstanding != 0) return;
  const MxResult r = SendPublish();
  if (MxFailed(r)) EnterError("Publish not sent", r.Word());
}

void COpcUaRtClient::OnDataChange(const PublishResponse& response, uint32_t) {
  // Every answer frees the Publish slot, also one with more notifications to come:
  // those come with the next Publish.
  if (m_nOutstanding != 0) --m_nOutstanding;
  const uint32_t serviceResult = response.ResponseHeader.ServiceResult.value;
  if (IsBad(serviceResult)) {
    // A subscription or session the server no longer has is made again; a Publish that
    // timed out or was one too many is followed by the next one.
    if (m_nCycleState == OpcUaRtCycle::Operating && IsSubscriptionGone(serviceResult))
      EnterError("Publish", serviceResult);
    return;
  }
  m_nKeepAliveCountdown = m_nRevisedMaxKeepAlive;
  for (int32_t i = 0; i < response.AvailableSequenceNumbers.Count(); ++i) {
    if (m_nAcks >= uint32_t(m_acks.Count())) break;
    SubscriptionAcknowledgement& ack = m_acks[m_nAcks++];
    ack.SubscriptionId = response.SubscriptionId;
    ack.SequenceNumber = response.AvailableSequenceNumbers.Data()[i];
  }
  if (response.SubscriptionId != m_nSubscriptionId) return;
  const auto& data = response.NotificationMessage.NotificationData;
  for (int32_t n = 0; n < data.Count(); ++n) {
    const OpcUaExtensionObject& element = data[uint32_t(n)];
    const OpcUaExtensionObject* body = element.Body();
    if (body != nullptr && element.GetBinaryEncodingId() == StatusChangeNotification::kBinaryEncodingId) {
      // The server ended the subscription (its lifetime ran out, say).
      const uint32_t status = static_cast<const StatusChangeNotification*>(body)->Status.value;
      if (IsBad(status) && m_nCycleState == OpcUaRtCycle::Operating) EnterError("StatusChangeNotification", status);
      continue;
    }
    if (body == nullptr || element.GetBinaryEncodingId() != kDataChangeNotification) continue;
    const auto* change = static_cast<const DataChangeNotification*>(body);
    for (int32_t k = 0; k < change->MonitoredItems.Count(); ++k) {
      const MonitoredItemNotification& item = change->MonitoredItems[uint32_t(k)];
      const OpcUaDataValue& dv = item.Value;
      int64_t time = m_bSourceTimestamps != 0 ? dv.sourceTimestamp : dv.serverTimestamp;
      DeliverValue(FindNode(item.ClientHandle), dv, time,
                   "Subscription: DataChangeNotification failed on Node: \"%s\": %s (errCode 0x%08X) !");
    }
  }
}
