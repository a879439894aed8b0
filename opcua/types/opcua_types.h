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
// or an explicit takeOwnership made for it and frees it in its destructor:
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
//   - A structure decoded from the top (no context given, or through the message
//     envelope) keeps the contents of all Strings and ByteStrings decoded into it
//     in one text block that it owns and frees with itself, or when it is decoded
//     from the top again (once that decode has succeeded) or assigned; those values
//     free nothing, and copies of them own their text as copies of owned text do.
//     A body taken out of such a structure (ReleaseBodyOwnership, Release of an
//     OpcUaStructurePtr) must not outlive it nor its next decode.
//   - Structures are created by the factory with MxNew and destroyed with MxDelete
//     through the base pointer (OpcUaExtensionObject has a virtual destructor).
//   All memory comes from MxMemAllocate/MxMemFree.
#pragma once

#include "module/base/mx_alloc.h"
#include "opcua/types/opcua_array.h"
#include "opcua/types/opcua_builtin.h"
#include "opcua/types/opcua_codec.h"
#include "opcua/types/opcua_extension_object.h"
#include "opcua/types/opcua_nodeid.h"
#include "opcua/types/opcua_variant.h"
