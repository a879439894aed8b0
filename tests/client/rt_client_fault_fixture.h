// The own client device against a real server (node-opcua or our open62541 peer, by
// the test's parameter) through a UA TCP proxy that spoils what passes
// (tests/support/ua_fault_proxy.h).
#pragma once
#include "rt_client_server_fixture.h"
#include "ua_fault_proxy.h"
#include "ua_message_edit.h"

namespace rtserver {
namespace {

using Fault = dztest::UaFaultProxy::Fault;

class RtClientFaults : public RtClientServer {
 protected:
  void SetUp() override {
    RtClientServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(proxy.Start(s_server->Port()));
  }
  // The proxy stops first: its hooks read and write messages with the module's codec on
  // the proxy's thread, and blocks they hold while the base counts the live blocks
  // would be taken for a leak (an answer of the server still on its way when the
  // test ends is enough).
  void TearDown() override {
    proxy.Stop();
    RtClientServer::TearDown();
  }
  std::string EndpointUrl() override {
    if (!m_url.empty()) return m_url;
    const std::string url = s_server->Url();
    return proxy.Url(url.substr(url.find('/', 10) == std::string::npos ? url.size() : url.find('/', 10)));
  }
  // A fresh runtime, client and proxy for the next case of a table (hooks and the
  // URL set by the last case are gone).
  void Again() {
    TearDown();
    obj = nullptr;
    client = nullptr;
    proxy.SetServerHook(nullptr);
    proxy.SetClientHook(nullptr);
    m_url.clear();
    SetUp();
    proxy.SetFault(Fault::None);
    proxy.SetDelayedTypes("");
  }
  // Runtime log lines that hold every one of the parts.
  std::vector<std::string> Lines(std::initializer_list<std::string> parts) {
    std::vector<std::string> out;
    for (const auto& e : rt->Server().LogEntries()) {
      bool all = true;
      for (const auto& p : parts) all = all && e.text.find(p) != std::string::npos;
      if (all) out.push_back(e.text);
    }
    return out;
  }
  void DumpOnFailure() {
    if (!HasFailure()) return;
    for (const auto& e : rt->Server().LogEntries()) printf("LOG %s\n", e.text.c_str());
    for (const auto& l : rt->Router().Logger().Lines()) printf("PLOG %s\n", l.text.c_str());
  }
  // Protocol log lines (the device's own log) that hold every one of the parts.
  std::vector<std::string> DeviceLines(std::initializer_list<std::string> parts) {
    rt->Router().PumpAll();
    std::vector<std::string> out;
    for (const auto& l : rt->Router().Logger().Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.text.find(p) != std::string::npos;
      if (all) out.push_back(l.text);
    }
    return out;
  }
  // Cycles for ms milliseconds whatever happens.
  void RunFor(int ms) { Until([] { return false; }, ms); }
  // Cycles for ms milliseconds; false (at once) when check fails in a cycle.
  bool Holds(const std::function<bool()>& check, int ms) {
    bool held = true;
    Until([&] { return !(held = check()); }, ms);
    return held;
  }
  bool ConnectedBit() { return (parent->Input()[0] & 1) != 0; }

  dztest::UaFaultProxy proxy;
  std::string m_url;  // the endpoint URL, when not the proxy's
};


inline std::string ServerName(const ::testing::TestParamInfo<ServerKind>& info) {
  return info.param == ServerKind::NodeOpcua ? "NodeOpcua" : "Open62541";
}

}  // namespace
}  // namespace rtserver
