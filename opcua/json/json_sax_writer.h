// The module's side of the runtime's streaming JSON writer (IJsonSaxWriter, declared
// with the runtime's interfaces in runtime/mx_json_writer.h): the reference a writer
// travels with.
//
// Hand-over of a writer reference: a writer travels from caller to callee with one
// reference that the callee owns and releases before it returns, on every path
// (JsonWriterPtr by value does that by itself; a callee that receives a plain
// IJsonSaxWriter* takes the reference over with JsonAdopt). A caller that goes on
// using the writer hands on a copy: JsonWriterPtr copies take their own reference,
// JsonHandOn gives the reference for a plain-pointer callee.
#pragma once
#include "module/base/mx_com_ptr.h"
#include "runtime/mx_json_writer.h"

using JsonWriterPtr = MxComPtr<IJsonSaxWriter>;

// One more reference for a callee that takes a plain pointer (null stays null).
inline IJsonSaxWriter* JsonHandOn(const JsonWriterPtr& writer) {
  if (writer) writer->AddRef();
  return writer.Get();
}

// Takes over the reference that came with a plain pointer.
inline JsonWriterPtr JsonAdopt(IJsonSaxWriter* writer) {
  JsonWriterPtr p;
  p.Attach(writer);
  return p;
}
