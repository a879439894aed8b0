// A result as the runtime's lines show it: "0x9811070F (already present)", "0x98119705
// (size wrong, at parameter 9 of its list)", the code bare when its meaning is not known.
#pragma once
#include <cstdio>
#include <string>

#include "os/mx_result_meaning.h"

namespace mxrt {

inline std::string ResultText(MxResult result) {
  char meaning[96];
  char text[128];
  if (MxResultWordsText(result, meaning, sizeof meaning))
    std::snprintf(text, sizeof text, "0x%08X (%s)", result.Word(), meaning);
  else
    std::snprintf(text, sizeof text, "0x%08X", result.Word());
  return text;
}

}  // namespace mxrt
