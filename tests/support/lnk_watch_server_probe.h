// The watch server's table of requests to itself and its smallest watch size as the
// tests check them: a friend of the server and of the table, so that neither keeps
// views that only tests call.
#pragma once
#include <cstdint>

#include "watchserver/lnk_request_table.h"
#include "watchserver/lnk_watch_server.h"

struct LnkWatchServerProbe {
  static CLnkRequestTable& RequestTable(CLnkWatchServerR0& server) { return server.m_requests; }
  static uint32_t MinWatchSize(const CLnkWatchServerR0& server) { return server.m_nMinWatchSize; }
  static uint32_t Count(CLnkRequestTable& table) {
    CMxSpinLockGuard guard(table.m_lock);
    return table.m_nCount;
  }
};
