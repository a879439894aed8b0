// Views of the runtime stand-in's objects as the tests check them: a friend of those
// classes, so that the stand-in keeps no accessors that only tests call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/system_services.h"
#include "runtime/task.h"

namespace mxrt {

struct RuntimeStandInProbe {
  // The codes the module reported through ReportException, oldest first.
  static std::vector<uint32_t> ReportedExceptions(CSystemServices& services) {
    std::lock_guard<std::mutex> g(services.m_mutex);
    return services.m_exceptions;
  }
  // Callbacks registered with the task.
  static size_t CallbackCount(CTask& task) {
    std::lock_guard<std::mutex> g(task.m_mutex);
    return task.m_entries.size();
  }
};

}  // namespace mxrt
