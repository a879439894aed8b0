/*
 * A runtime MQTT client object built on libmosquitto. SetObjPara and GetObjPara keep connection
 * parameters under m_paramMutex. A GetConnectionState call with connect set, in operating state,
 * starts a worker thread. The worker copies the parameters, creates the library handle and makes
 * it visible to Publish, Subscribe and Unsubscribe through m_handleMutex, then connects, loops and
 * retries until stopped. Subscriptions are kept in a list that each new connection renews. Library
 * callbacks run on the worker and are forwarded to the one registered IMqttClientCallback, which
 * is held by reference. Leaving operating state or destroying the object stops and joins the
 * worker.
 */
#include "runtime/mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/le_bytes.h"
#include "runtime/runtime_object.h"

namespace {

// Longest client id, user name, password or host in bytes.
constexpr uint32_t kMaxText = 255;
// Longest value kept for a forwarded id.
constexpr uint32_t kMaxStored = 1024;
constexpr size_t kMaxSubscriptions = 256;
constexpr int kLoopWaitMs = 50;  // longest wait of the network loop (stop latency)
const MxResult kAccessRefused = MxModuleError(LnkErr::AccessRefused);
const MxResult kNoMoreHandles = MxModuleError(LnkErr::NoMoreHandles);
const MxResult kGeneral = MxModuleError(LnkErr::General);

// Forwarded ids without a meaning of their own here: stored and read back.
bool IsStoredId(uint32_t id) {
  static const uint32_t kIds[] = {0x2020117, 0x2020118, 0x2020119, 0x202011A, 0x202011B, 0x202011C, 0x202011E,
                                  0x202011F, 0x2020124, 0x2020125, 0x2020127, 0x2020129, 0x202012B};
  return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

// Codes not listed become the module's general error.
MxResult FromMosquitto(int rc) {
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      return MX_OK;
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
      return MX_E_NOT_READY;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
      return MX_E_INVALID_PARAM;
    case MOSQ_ERR_NOMEM:
      return MX_E_NO_MEMORY;
    default:
      return kGeneral;
  }
}

// The refusal set by MqttClientRefuseSubscription.
struct Refusals {
  std::mutex mutex;
  std::string topic;
  MxResult subscription = MX_OK;
};
// One static refusal is shared by every client object in the process, and a later setting replaces
// an earlier one.
Refusals& TestRefusals() {
  static Refusals r;
  return r;
}
MxResult SubscriptionRefusal(const char* topic) {
  std::lock_guard<std::mutex> g(TestRefusals().mutex);
  // Only an exact topic match gets the set result.
  return TestRefusals().topic == topic ? TestRefusals().subscription : MX_OK;
}

void LibraryInit() {
  static std::once_flag once;
  // The library is initialised once per process, on the first worker start.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

struct Subscription {
  std::string filter;
  int qos;
};

class CMqttClient final : public mxrt::CRuntimeObject, public IMqttClient {
 public:
  CMqttClient() : CRuntimeObject(MxClsids::MqttClient) {}

  uint32_t AddRef() override { return CRuntimeObject::AddRef(); }
  uint32_t Release() override { return CRuntimeObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return QueryFaces(iid, out, {{MxIids::MqttClient, static_cast<IMqttClient*>(this)}});
  }

  // ---- parameters ----
  MxResult SetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) override {
    // Null data is accepted only with length zero.
    if (data == nullptr && length != 0) return MX_E_POINTER;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> g(m_paramMutex);
    switch (id) {
      case kMqttPidClientId:
      case kMqttPidUserName:
      case kMqttPidPassword:
      case kMqttPidHost: {
        // Only the host must be non-empty; an empty client id makes Work let the library choose
        // one.
        if (length > kMaxText || (id == kMqttPidHost && length == 0)) return MX_E_SIZE;
        std::string text(reinterpret_cast<const char*>(bytes), length);
        // Embedded NULs are refused because the texts go to the library as C strings.
        if (text.find('\0') != std::string::npos) return MX_E_INVALID_PARAM;
        (id == kMqttPidClientId ? m_clientId : id == kMqttPidUserName ? m_userName
                                           : id == kMqttPidPassword ? m_password : m_host) = text;
        return MX_OK;
      }
      case kMqttPidPort: {
        uint32_t v;
        // The port is little-endian in 2 or 4 bytes; bytes 5B 07 give 0x075B = 1883.
        if (length == 2) {
          v = le::U16(bytes);
        } else if (length == 4) {
          v = le::U32(bytes);
        } else {
          return MX_E_SIZE;
        }
        if (v == 0 || v > 65535) return MX_E_INVALID_PARAM;
        m_port = static_cast<int>(v);
        return MX_OK;
      }
      case kMqttPidKeepAlive:
      case kMqttPidRetryDelay: {
        if (length != 4) return MX_E_SIZE;
        const uint32_t v = le::U32(bytes);
        // Keep-alive must lie in 5..65535 and goes to the library's connect call; the retry delay
        // must lie in 10..600000 and is used as milliseconds by the worker's wait.
        if (id == kMqttPidKeepAlive ? (v < 5 || v > 65535) : (v < 10 || v > 600000)) return MX_E_INVALID_PARAM;
        (id == kMqttPidKeepAlive ? m_keepAlive : m_retryDelayMs) = v;
        return MX_OK;
      }
      case kMqttPidCleanSession:
        if (length != 1) return MX_E_SIZE;
        m_cleanSession = bytes[0] != 0;
        return MX_OK;
      default:
        if (!IsStoredId(id)) return MX_E_PARAM_NOT_SERVED;
        if (length > kMaxStored) return MX_E_SIZE;
        // Each set replaces the whole stored value.
        m_stored[id].assign(bytes, bytes + length);
        return MX_OK;
    }
  }

  // The caller passes a buffer in *data with its capacity in *length. The value is copied out
  // under the lock, and the buffer is filled after the lock is released.
  MxResult GetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) override {
    if (length == nullptr || data == nullptr) return MX_E_POINTER;
    std::vector<uint8_t> value;
    {
      std::lock_guard<std::mutex> g(m_paramMutex);
      auto text = [&value](const std::string& s) { value.assign(s.begin(), s.end()); };
      auto word = [&value](uint32_t v) {
        value.resize(4);
        le::Put32(value.data(), v);
      };
      switch (id) {
        case kMqttPidClientId:
          text(m_clientId);
          break;
        case kMqttPidHost:
          text(m_host);
          break;
        case kMqttPidUserName:
          text(m_userName);
          break;
        case kMqttPidPassword:
          return kAccessRefused;  // a secret is never read back
        case kMqttPidPort:
          word(static_cast<uint32_t>(m_port));
          break;
        case kMqttPidKeepAlive:
          word(m_keepAlive);
          break;
        case kMqttPidRetryDelay:
          word(m_retryDelayMs);
          break;
        case kMqttPidCleanSession:
          value.assign(1, m_cleanSession ? 1 : 0);
          break;
        default: {
          if (!IsStoredId(id)) return MX_E_PARAM_NOT_SERVED;
          auto it = m_stored.find(id);
          // A forwarded id that was never set reads back as an empty value.
          if (it != m_stored.end()) value = it->second;
        }
      }
    }
    const uint32_t size = static_cast<uint32_t>(value.size());
    // With a 10-byte value and *length 4, *length becomes 10 and MX_E_SIZE is returned, so the
    // caller can retry. An empty value succeeds with length 0 and leaves the buffer untouched.
    if (size != 0 && (*data == nullptr || *length < size)) {
      *length = size;
      return MX_E_SIZE;
    }
    if (size != 0) std::memcpy(*data, value.data(), size);
    *length = size;
    return MX_OK;
  }

  // ---- IMqttClient ----
  MxResult GetConnectionState(IMqttClientCallback* callback, uint32_t connect, int32_t* errorNumber) override {
    if (errorNumber == nullptr) return MX_E_POINTER;
    // A null callback keeps the current one.
    if (callback != nullptr) SetCallback(callback);
    if (connect != 0 && State() == kMxStateOp) {
      std::lock_guard<std::mutex> g(m_workerMutex);
      // State is checked again under m_workerMutex, which StopWorker also holds, and a running
      // worker is not started twice.
      if (!m_worker.joinable() && State() == kMxStateOp) {
        // The pending error is reported until the worker connects or fails.
        m_error.store(kMqttErrConnPending);
        m_stop.store(false);
        try {
          m_worker = std::thread([this] { Work(); });
        } catch (...) {
          m_error.store(kMqttErrNoMem);
        }
      }
    }
    *errorNumber = m_error.load();
    return MX_OK;
  }

  MxResult Publish(const char* topic, const void* payload, uint32_t length, uint32_t qos, uint32_t retain,
   int32_t* messageId, uint32_t, uint32_t, uint32_t) override {
    if (topic == nullptr || (payload == nullptr && length != 0)) return MX_E_POINTER;
    // strnlen stops at 65536, so an over-long topic gives 65536 and is refused without being
    // scanned further.
    const size_t topicLength = strnlen(topic, 65536);
    if (topicLength == 0 || topicLength > 65535 || qos > 2 || retain > 1 ||
        mosquitto_pub_topic_check(topic) != MOSQ_ERR_SUCCESS)
      return MX_E_INVALID_PARAM;
    std::shared_lock<std::shared_mutex> g(m_handleMutex);
    // Nothing is queued while disconnected; the caller gets MX_E_NOT_READY.
    if (m_mosq == nullptr || !m_connected.load()) return MX_E_NOT_READY;
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic, static_cast<int>(length), payload, static_cast<int>(qos),
                                     retain != 0);
    if (messageId != nullptr) *messageId = mid;
    return FromMosquitto(rc);
  }

  MxResult Subscribe(const char* topic, uint32_t qos) override {
    if (topic == nullptr) return MX_E_POINTER;
    const size_t topicLength = strnlen(topic, 65536);
    if (topicLength == 0 || topicLength > 65535 || qos > 2 || mosquitto_sub_topic_check(topic) != MOSQ_ERR_SUCCESS)
      return MX_E_INVALID_PARAM;
    // The test refusal is checked before the list is touched, so a refused topic is never
    // recorded.
    if (const MxResult refused = SubscriptionRefusal(topic); MxFailed(refused)) return refused;
    // Under the list's lock, so that a connection coming up either renews this
    // subscription or is already marked connected here.
    std::lock_guard<std::mutex> g(m_subscriptionMutex);
    auto it = FindSubscription(topic);
    // A repeated filter only updates its QoS and does not count again toward the 256 limit.
    if (it != m_subscriptions.end()) {
      it->qos = static_cast<int>(qos);
    } else {
      if (m_subscriptions.size() >= kMaxSubscriptions) return kNoMoreHandles;
      m_subscriptions.push_back({topic, static_cast<int>(qos)});
    }
    std::shared_lock<std::shared_mutex> h(m_handleMutex);
    if (m_mosq == nullptr || !m_connected.load()) return MX_OK;  // made at the next connection
    return FromMosquitto(mosquitto_subscribe(m_mosq, nullptr, topic, static_cast<int>(qos)));
  }

  MxResult Unsubscribe(const char* topic) override {
    if (topic == nullptr) return MX_E_POINTER;
    std::lock_guard<std::mutex> g(m_subscriptionMutex);
    auto it = FindSubscription(topic);
    if (it == m_subscriptions.end()) return MX_E_NOT_FOUND;
    // The entry is removed even if the broker call below then fails.
    m_subscriptions.erase(it);
    std::shared_lock<std::shared_mutex> h(m_handleMutex);
    if (m_mosq == nullptr || !m_connected.load()) return MX_OK;
    return FromMosquitto(mosquitto_unsubscribe(m_mosq, nullptr, topic));
  }

 protected:
  MxResult OnStep(uint32_t from, uint32_t to) override {
    // Leaving operating state ends the connection, and returning to init also drops the callback
    // reference.
    if (from == kMxStateOp) StopWorker();
    if (to == kMxStateInit) SetCallback(nullptr);
    return MX_OK;
  }

 private:
  ~CMqttClient() override {
    // Joining the worker first makes sure no library callback is still using this object.
    StopWorker();
    SetCallback(nullptr);
  }

  std::vector<Subscription>::iterator FindSubscription(const char* topic) {
    return std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                        [topic](const Subscription& s) { return s.filter == topic; });
  }

  void SetCallback(IMqttClientCallback* callback) {
    IMqttClientCallback* old;
    {
      std::lock_guard<std::mutex> g(m_callbackMutex);
      // The new callback is AddRef'd before the old one is released. The Release happens outside
      // the lock, so it cannot deadlock on m_callbackMutex.
      if (callback == m_callback) return;
      if (callback != nullptr) callback->AddRef();
      old = m_callback;
      m_callback = callback;
    }
    if (old != nullptr) old->Release();
  }
  // The callback with a reference for one call (null when there is none).
  IMqttClientCallback* TakeCallback() {
    std::lock_guard<std::mutex> g(m_callbackMutex);
    // The caller releases this reference after its call, so a concurrent SetCallback cannot free
    // the callback mid-call.
    if (m_callback != nullptr) m_callback->AddRef();
    return m_callback;
  }

  void StopWorker() {
    std::lock_guard<std::mutex> g(m_workerMutex);
    if (!m_worker.joinable()) return;
    {
      std::lock_guard<std::mutex> w(m_waitMutex);
      // m_stop is set under m_waitMutex, so the worker's wait cannot check the predicate and then
      // miss the notify.
      m_stop.store(true);
    }
    m_wake.notify_all();
    m_worker.join();
    // Once the worker is joined, the state reads as not connected.
    m_connected.store(false);
    m_error.store(kMqttErrNoConn);
  }

  // ---- the connection thread ----
  void Work() {
    // The parameters are copied once per worker run, so later changes apply only after a restart;
    // the retry delay is the exception and is reread on each round.
    LibraryInit();
    std::string clientId, host, userName, password;
    int port, keepAlive;
    bool clean;
    {
      std::lock_guard<std::mutex> g(m_paramMutex);
      clientId = m_clientId;
      host = m_host;
      userName = m_userName;
      password = m_password;
      port = m_port;
      keepAlive = static_cast<int>(m_keepAlive);
      clean = m_cleanSession || m_clientId.empty();  // a made-up id needs a clean session
    }
    // this is the user data the static callbacks cast back to.
    mosquitto* mosq = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clean, this);
    if (mosq == nullptr) {
      m_error.store(kMqttErrNoMem);
      return;
    }
    // The handle is also used from caller threads by Publish, Subscribe and Unsubscribe.
    mosquitto_threaded_set(mosq, true);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!userName.empty()) mosquitto_username_pw_set(mosq, userName.c_str(), password.empty() ? nullptr : password.c_str());
    mosquitto_connect_callback_set(mosq, &CMqttClient::OnConnect);
    mosquitto_message_callback_set(mosq, &CMqttClient::OnMessage);
    mosquitto_subscribe_callback_set(mosq, &CMqttClient::OnSubscribe);
    mosquitto_publish_callback_set(mosq, &CMqttClient::OnPublish);
    {
      // Callers see the handle only after all callbacks are set.
      std::unique_lock<std::shared_mutex> g(m_handleMutex);
      m_mosq = mosq;
    }
    while (!m_stop.load()) {
      int rc = mosquitto_connect_async(mosq, host.c_str(), port, keepAlive);
      if (rc == MOSQ_ERR_SUCCESS) {
        // The refusal is cleared before each attempt. OnConnect sets it and disconnects, which
        // ends the loop, and the refusal then replaces the loop's result code.
        m_refusal.store(0);
        // Each loop round waits at most 50 ms, so a stop is seen within about that long.
        while (!m_stop.load() && (rc = mosquitto_loop(mosq, kLoopWaitMs, 1)) == MOSQ_ERR_SUCCESS) {
        }
        if (m_refusal.load() != 0) rc = m_refusal.load();
      }
      // Connected is cleared before disconnecting, so callers already get NOT_READY. Only a
      // connection that had come up is reported lost, and failed attempts stay silent.
      const bool wasConnected = m_connected.exchange(false);
      mosquitto_disconnect(mosq);
      if (m_stop.load()) break;
      // A clean loop end with no refusal counts as a lost connection.
      m_error.store(rc == MOSQ_ERR_SUCCESS ? kMqttErrConnLost : rc);
      if (wasConnected) {
        if (IMqttClientCallback* cb = TakeCallback()) {
          MxIgnore(cb->OnConnectionState(0, m_error.load()), "the callback handles its own failure");
          cb->Release();
        }
      }
      uint32_t delay;
      {
        std::lock_guard<std::mutex> g(m_paramMutex);
        delay = m_retryDelayMs;
      }
      std::unique_lock<std::mutex> w(m_waitMutex);
      // The wait ends early once StopWorker sets m_stop.
      m_wake.wait_for(w, std::chrono::milliseconds(delay), [this] { return m_stop.load(); });
    }
    {
      // The handle is cleared under the exclusive lock, so no caller still holds it when it is
      // destroyed.
      std::unique_lock<std::shared_mutex> g(m_handleMutex);
      m_mosq = nullptr;
    }
    mosquitto_destroy(mosq);
  }

  // This runs on the worker inside mosquitto_loop; rc is the broker's connect result.
  static void OnConnect(mosquitto* mosq, void* self, int rc) {
    auto* me = static_cast<CMqttClient*>(self);
    if (rc != 0) {
      // The broker refused: 4 and 5 are the refusals of the login.
      me->m_refusal.store(rc == 4 || rc == 5 ? kMqttErrAuth : kMqttErrConnRefused);
      mosquitto_disconnect(mosq);
      return;
    }
    {
      std::lock_guard<std::mutex> g(me->m_subscriptionMutex);
      // Every listed filter is subscribed again; the results are not checked.
      for (const auto& s : me->m_subscriptions) mosquitto_subscribe(mosq, nullptr, s.filter.c_str(), s.qos);
      me->m_connected.store(true);
    }
    me->m_error.store(kMqttErrSuccess);
    if (IMqttClientCallback* cb = me->TakeCallback()) {
      MxIgnore(cb->OnConnectionState(1, kMqttErrSuccess), "the callback handles its own failure");
      cb->Release();
    }
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* me = static_cast<CMqttClient*>(self);
    // Messages without a topic or with a negative length are dropped.
    if (m == nullptr || m->topic == nullptr || m->payloadlen < 0) return;
    if (IMqttClientCallback* cb = me->TakeCallback()) {
      MxIgnore(cb->OnMessage(m->topic, static_cast<const uint8_t*>(m->payload), static_cast<uint32_t>(m->payloadlen),
                             static_cast<uint32_t>(m->qos), m->retain ? 1 : 0),
               "the callback handles its own failure");
      cb->Release();
    }
  }
  // Only the message id is forwarded; the granted QoS values are not passed on.
  static void OnSubscribe(mosquitto*, void* self, int mid, int, const int*) {
    if (IMqttClientCallback* cb = static_cast<CMqttClient*>(self)->TakeCallback()) {
      MxIgnore(cb->OnSubscribed(mid), "the callback handles its own failure");
      cb->Release();
    }
  }
  static void OnPublish(mosquitto*, void* self, int mid) {
    if (IMqttClientCallback* cb = static_cast<CMqttClient*>(self)->TakeCallback()) {
      MxIgnore(cb->OnPublished(mid), "the callback handles its own failure");
      cb->Release();
    }
  }

  // Parameters.
  std::mutex m_paramMutex;
  std::string m_clientId, m_host = "127.0.0.1", m_userName, m_password;
  int m_port = 1883;
  uint32_t m_keepAlive = 60;
  uint32_t m_retryDelayMs = 1000;
  bool m_cleanSession = true;
  std::map<uint32_t, std::vector<uint8_t>> m_stored;
  // Connection.
  std::mutex m_workerMutex;
  std::thread m_worker;
  std::atomic<bool> m_stop{false};
  std::mutex m_waitMutex;
  std::condition_variable m_wake;
  std::shared_mutex m_handleMutex;  // m_mosq while callers use it
  mosquitto* m_mosq = nullptr;
  std::atomic<bool> m_connected{false};
  std::atomic<int32_t> m_error{kMqttErrNoConn};
  std::atomic<int32_t> m_refusal{0};
  std::mutex m_subscriptionMutex;
  std::vector<Subscription> m_subscriptions;
  std::mutex m_callbackMutex;
  IMqttClientCallback* m_callback = nullptr;
};

}  // namespace

MxResult CreateMqttClientObject(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // nothrow turns an allocation failure into MX_E_NO_MEMORY instead of an exception.
  auto* object = new (std::nothrow) CMqttClient();
  if (object == nullptr) return MX_E_NO_MEMORY;
  MxResult r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

void MqttClientRefuseSubscription(const char* topic, MxResult result) {
  std::lock_guard<std::mutex> g(TestRefusals().mutex);
  // A null topic is stored as an empty one, and a result of MX_OK lets every topic through.
  TestRefusals().topic = topic != nullptr ? topic : "";
  TestRefusals().subscription = result;
}
