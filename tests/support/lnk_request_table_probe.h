// How many requests a device's table of requests to itself holds, as the tests check
// it: a friend of the table, so that the table keeps no count view that only tests call.
#pragma once
#include <cstdint>

#include "watchserver/lnk_request_table.h"

struct LnkRequestTableProbe {
  static uint32_t Count(CLnkRequestTable& table) {
    CMxSpinLockGuard guard(table.m_lock);
    return table.m_nCount;
  }
};
