// OPC UA type system: built-in value classes, their binary codecs, the array
// template, the ExtensionObject base of all structure classes, the service message
// envelope and the structure factory. Include this header.
//
// Codecs (every value, structure and array class):
//   MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
//   MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
//                   OpcUaDecodeContext* ctx = nullptr);
//   Little-endian, no padding, each field checked against size before it is read
//   or written (kOpcUaBadData 0x98110706, offset left at the failing field).
//   Encode(nullptr, &off, kOpcUaMeasureUnbounded) measures. Out of memory:
//   kOpcUaNoMemory 0x9811070A. A String longer than 1023 bytes or running past the
//   input: kOpcUaBadString 0x9811071F.
//   Decode: pass ctx = nullptr at the top; a decoder that gets null makes a context
//   for its input (OPCUA_ENSURE_DECODE_CONTEXT) and hands its address to every
//   nested Decode, so depth (kOpcUaMaxDecodeDepth) and the allocation budget
//   (kOpcUaDecodeBudgetFactor x input + floor) cover the whole message. Generated
//   structure decoders pass ctx on to every member and never reset it.
//   Every count and length is checked against the remaining input before anything
//   is allocated (OpcUaDecodeLength); negative counts other than -1 are refused.
//
// Ownership (one rule for the whole type system): every value owns what decoding
// or an explicit takeOwnership made for it and destroys it with itself:
//   - String/ByteString data, NodeId identifiers, array element blocks (owns 1),
//     Variant scalar value objects, ExtensionObject and envelope bodies made by the
//     factory, OpcUaStructurePtr bodies made by decoding, inner DiagnosticInfos.
//   - Copies (copy constructor, assignment, OpcUaArray::Assign) share large parts
//     as non-owning views: arrays borrow the element block, Variants, bodies and
//     inner DiagnosticInfos are shared without ownership, borrowed strings stay
//     borrowed; owned strings, byte strings and identifiers are duplicated. A copy
//     must not outlive its source; a borrower never frees what it shares.
//   - Decoded values may point into the input (Variant arrays, raw bodies of
//     unknown ExtensionObjects): the input buffer must outlive them.
//   - Arena: a structure decoded from the top (no context given, or through the
//     message envelope, whose body it then is) first walks its input for the
//     exact size and makes one arena (one allocation, made on first use) for
//     everything decoded into it: element blocks (owns 2), Variant value objects,
//     dimensions, bodies, the side records of ExtensionObject values, inner
//     DiagnosticInfos and the contents of Strings and ByteStrings. The structure
//     keeps the arena (behind its own side record) and frees it with itself, so a
//     decode makes at most this one allocation beside the structure itself (ids
//     of ExtensionObject values outside namespace 0 or not numeric aside). Who
//     holds a piece still destroys it (destructors run; the memory goes with the
//     arena; a decoded array whose elements hold nothing to release leaves their
//     destructors out until one is handed out for change, see opcua_array.h), a
//     holder never frees it: a copy shares or duplicates as above, and a copy of a
//     text owns its text.
//     Assigning to the structure keeps its arena until it is destroyed or decoded
//     again.
//   - Decoding the same structure from the top again makes a new arena and frees
//     the earlier one once the decode has succeeded (everything then replaced;
//     bodies of the earlier arena are never decoded into again). A failed decode
//     keeps both (pieces before the failure are in the new one, the rest in the
//     earlier one); the next decode gives its pieces allocations of their own and
//     frees both once it succeeds. Input found malformed by the walk gets no arena:
//     its pieces have allocations of their own until the decode stops.
//   - A failed decode (bad data, budget, or an allocation failing: no memory) frees
//     nothing that the structure still refers to, and everything when the
//     structure is destroyed; each allocation may fail in turn.
//   - A body taken out of such a structure (ReleaseBodyOwnership) must not outlive
//     it nor its next decode; when it is in the arena it is destroyed with its
//     destructor, not MxDelete.
//   - Structures are created by the factory with MxNew and destroyed with MxDelete
//     through the base pointer (OpcUaExtensionObject has a virtual destructor).
//   - OpcUaExtensionObject side record (body, raw body, ownership, ids other than
//     a structure class's): owned by its object, made on demand; from the arena
//     for a value decoded into one (its memory goes with the arena, and a later
//     decode of that value makes a new record), else an allocation of its own.
//     Copies get a record of their own (the body shared as above); assigning to a
//     structure keeps the record that holds its arena.
//   All memory comes from MxMemAllocate/MxMemFree.
#pragma once

#include "module/base/mx_alloc.h"
#include "opcua/types/opcua_array.h"
#include "opcua/types/opcua_builtin.h"
#include "opcua/types/opcua_codec.h"
#include "opcua/types/opcua_extension_object.h"
#include "opcua/types/opcua_nodeid.h"
#include "opcua/types/opcua_variant.h"
