// Stand-in of the runtime's "Json Writer" object (class kClsidJsonWriter): an
// IJsonSaxWriter that builds one JSON document in memory.
//
// Forms: byte strings as base64 strings (Bytes and BytesEx with true: standard
// alphabet with padding; BytesEx with false: URL-safe alphabet without padding), a
// null data pointer as null; NaN and infinities as null; Float as the shortest text
// that reads back as the same float; the date-time operations as ISO 8601 text in
// UTC ("2024-02-29T23:59:59.1234567Z", fraction digits only as far as they are not
// zero), null for a time before 1601 or after 9999; a null String text as null.
//
// Misuse is refused with MX_E_INVALID_STATE and writes nothing: a key outside an
// object or where a value is due, a value where a key is due, an end that does not
// match the innermost open container, a second root value, nesting deeper than
// kJsonWriterMaxDepth. A null key or raw text gives MX_E_POINTER. When memory for
// the text runs out the call fails with MX_E_NO_MEMORY and every later writing call
// fails the same way until Reset.
//
// GetString hands out the text written so far (NUL-terminated, "" when empty);
// it stays valid until the next writing call or Reset.
#pragma once
#include "runtime/mx_json_writer.h"

constexpr uint32_t kJsonWriterMaxDepth = 128;

// Creates a writer object and hands out interface iid of it (one reference).
// Register with the object server as a runtime class:
//   server.RegisterRuntimeClass(kClsidJsonWriter, CreateJsonWriterObject);
MxResult CreateJsonWriterObject(const MxGuid& iid, void** out);
