// Stand-in of the runtime's JSON reader object (mx_json_reader.h) over RapidJSON's SAX
// GenericReader: iterative parsing (no recursion on nesting), UTF-8 validated, full
// precision doubles, its parse stack on the runtime allocator and kept between parses.
#pragma once
#include "runtime/mx_json_reader.h"

// Creates a reader object and hands out interface iid of it (one reference).
// Registered with the object server as a runtime class:
//   server.RegisterRuntimeClass(MxClsids::JsonReader, CreateJsonReaderObject);
MxResult CreateJsonReaderObject(const MxGuid& iid, void** out);
