// The JSON array form shared by every array class: StartArray, each element's own
// form in index order while nothing has failed, EndArray when all succeeded. Owns
// the writer reference it is given. Structure elements get the nested flag that the
// array received; value elements are written by their single-argument form.
// An array's WriteJson is then one line:
//   return Json_WriteArray(writer, m_elements, m_count, nested);
#pragma once
#include <cstdint>

#include "opcua/json/json_sax_writer.h"

template <typename T>
MxResult Json_WriteArray(IJsonSaxWriter* writer, const T* elements, int32_t count, uint8_t* nested) {
  JsonWriterPtr w = JsonAdopt(writer);
  if (!w) return MX_E_POINTER;
  MxResult r = w->StartArray();
  if (MxFailed(r)) return r;
  // A null array (count -1) and a count without elements are written as [].
  if (elements != nullptr) {
    for (int32_t i = 0; i < count && MxSucceeded(r); ++i) {
      if constexpr (requires(const T& e, IJsonSaxWriter* p, uint8_t* n) { e.WriteJson(p, n); })
        r = elements[i].WriteJson(JsonHandOn(w), nested);
      else
        r = elements[i].WriteJson(JsonHandOn(w));
    }
  }
  if (MxSucceeded(r)) r = w->EndArray();
  return r;
}
