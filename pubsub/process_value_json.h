// JSON of process-image values: one value of a dataset field, read straight from
// the process image and described by its type descriptor, written into the JSON
// writer; structures member by member as JSON objects.
//
// Forms by device-messaging data type: INT, DINT, SINT as signed numbers; USINT,
// UINT, UDINT as unsigned numbers; REAL and LREAL as numbers, or the texts "NaN",
// "Infinity" and "-Infinity" when not finite; UDINT with a date GUID as ISO 8601
// DateTime text; LINT with the DateTime GUID as ISO 8601 text of its ticks; UDINT
// with the Int64 GUID, other LINT and ULINT as decimal texts; STRING and WSTRING
// as UTF-8 text (at most kProcessTextSize - 1 bytes); BOOL as true or false (a
// bit at its bit position, else a byte); a Guid as its text; structures as
// objects. The byte-string type and every other type id have no JSON form and
// write nothing.
//
// The image is imageSize bytes; a value that does not lie inside it is refused
// with MX_E_DATA_INVALID before anything is written. Every writer failure is
// returned. Nothing here allocates: texts go through stack buffers.
#pragma once
#include <cstdint>

#include "opcua/json/json_sax_writer.h"
#include "pubsub/type_descriptor.h"

// Whether a value of the descriptor's type is written at all: a caller leaves the
// key out for a value without a form.
bool Json_ProcessValueHasForm(const OpcUaFieldTypeDesc& desc);

// Writes the value at image + *offset and advances *offset by the descriptor's
// element size (a structure: by its element size from its start, or to the end
// of its last member when that size is 0). With withTypeId a top-level structure
// that has an encoding NodeId is written as {"TypeId": {...}, "Body": {...}}.
MxResult Json_WriteProcessValue(const OpcUaFieldTypeDesc& desc, const uint8_t* image,
                                uint32_t imageSize, uint32_t* offset, JsonWriterPtr writer,
                                bool withTypeId);

// Writes the structure that starts at image + *offset as a JSON object of its
// members in the order of its data-type entry; members without a JSON form are
// left out with their keys, members with array bounds are JSON arrays. *offset
// ends as Json_WriteProcessValue leaves it; after a failure it is unchanged.
MxResult Json_WriteProcessStruct(JsonWriterPtr writer, const OpcUaFieldTypeDesc& desc,
                                 const uint8_t* image, uint32_t imageSize, uint32_t* offset,
                                 bool withTypeId);

// A bit value: bits (1 for a bit; at most 32) bits from bit position bitPosition,
// counted from the byte at image + byteOffset, written as true when the first of
// them is set. For bit members, whose position comes from their entry.
MxResult Json_WriteProcessBit(JsonWriterPtr writer, const uint8_t* image, uint32_t imageSize,
                              uint32_t byteOffset, uint32_t bitPosition, uint32_t bits);
