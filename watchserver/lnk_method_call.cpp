// Invocation of a task's methods: the parameter block of a request is laid out as
// the method description says and checked against what arrived before the runtime
// is asked to make the call; the answer is the return value followed by the outputs.
#include "watchserver/lnk_method_call.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "os/le_bytes.h"

namespace {
constexpr size_t kMethodHead = 56;
constexpr uint32_t kStringGuidHead = 0x18071995;
constexpr uint32_t kFloatTypeReal = 4;
constexpr uint32_t kFloatTypeLReal = 5;
// Argument records, words and input bytes of a small call live on the stack; only
// larger calls allocate.
constexpr uint32_t kLocalArgs = 8;
constexpr uint32_t kLocalWords = 16;
constexpr uint32_t kLocalInput = 256;
constexpr uint32_t kLocalPacked = 128;

struct ParamView {
  const uint8_t* p;
  uint32_t Size() const { return lnkrec::U32(p, 4); }
  uint32_t ElementSize() const { return lnkrec::U32(p, 8); }
  uint32_t TypeId() const { return lnkrec::U32(p, 12); }
  uint32_t Flags() const { return lnkrec::U32(p, 16); }
  const uint8_t* Guid() const { return p + 20; }
  uint16_t CountParam() const { return lnkrec::U16(p, 36); }
  // Zero-terminated text: its size is what the caller sends, up to its NUL.
  bool IsText() const {
    static const uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, 0x1A};
    return lnkrec::U32(Guid(), 0) == kStringGuidHead && std::memcmp(Guid() + 8, tail, 8) == 0;
  }
};

struct Arg {
  const uint8_t* record;  // the parameter record
  uint64_t at;      // place of the bytes: in the input copy, or in the answer for outputs
  uint64_t bytes;   // bytes passed (input) or room (output)
  uint64_t boundsAt;  // place of the bounds pairs in the input copy
  uint32_t dims;    // run-time dimensions whose bounds travel in the input
  bool in;
  bool out;
  bool byValue;     // the word holds the value itself
  bool isFloat;
};

bool CountSizeUsable(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Holds the blocks of one call and gives them back on every path.
struct CallBlocks {
  Arg local[kLocalArgs];
  uint64_t localWords[kLocalWords];
  alignas(8) uint8_t localInput[kLocalInput];
  alignas(8) uint8_t localPacked[kLocalPacked];
  Arg* args = local;
  uint64_t* words = nullptr;
  uint8_t* inputCopy = nullptr;
  uint8_t* packed = nullptr;
  ~CallBlocks() {
    if (args != local) ModuleMemFree(args);
    if (words != localWords) ModuleMemFree(words);
    if (inputCopy != localInput) ModuleMemFree(inputCopy);
    if (packed != localPacked) ModuleMemFree(packed);
  }
};
}  // namespace

const uint8_t* LnkMethodView::Param(uint32_t n) const {
  if (n >= ParamCount()) return nullptr;
  size_t at = kMethodHead + NameLength() + ReturnTypeLength() + lnkrec::U16(p, 52) + 3u;
  for (uint32_t i = 0; i < n; ++i) at += lnkrec::U32(p, at);
  return p + at;
}

bool LnkParamIsText(const uint8_t* record) { return ParamView{record}.IsText(); }

const uint8_t* LnkFindMethod(const LnkDataTypeEntry* type, const char* name, size_t length) {
  if (type == nullptr) return nullptr;
  const uint32_t count = type->MethodCount();
  // One walk over the records (each begins with its length, checked at install).
  const uint8_t* p = count != 0 ? type->Method(0) : nullptr;
  for (uint32_t i = 0; i < count; ++i, p += lnkrec::U32(p, 0)) {
    const LnkMethodView m{p};
    if (lnkrec::CompareNames(m.Name(), m.NameLength(), name, length) == 0) return p;
  }
  return nullptr;
}

namespace {

// The places of one call's arguments: in the request (inAt) and in the answer (outAt).
struct CallLayout {
  const uint8_t* input;
  uint32_t inputLength;
  uint8_t* output;
  uint64_t room;
  uint64_t inAt = 0;
  uint64_t outAt = 0;
  uint32_t wordCount = 0;
};

// The element count of argument i from its count parameter (*sized when it is known
// now). 0 or the refusal.
LnkError CountFromParameter(const Arg* args, uint32_t i, uint32_t n, const CallLayout& l, uint64_t* count,
                            bool* sized) {
  const ParamView q{args[i].record};
  const uint32_t k = q.CountParam();
  if (k == 0 || k > n || k - 1 == i) return LnkErr::InvalidParam;
  const ParamView c{args[k - 1].record};
  if (!CountSizeUsable(c.Size())) return LnkErr::InvalidParam;
  if (k - 1 < i && args[k - 1].in) {
    // An input count that came before: its value is in the request.
    if (args[k - 1].bytes != c.Size()) return LnkErr::InvalidParam;
    *count = le::Unsigned((args[k - 1].out ? l.output : l.input) + args[k - 1].at, c.Size());
    *sized = true;
  } else if (!args[i].out) {
    return LnkErr::InvalidParam;  // an input's count must arrive before it
  }
  return LnkErr::None;
}

// The run-time bounds of an array argument, taken from the request: its count grows by
// each dimension's span. 0 or the refusal.
LnkError ReadBounds(Arg& a, CallLayout* l, uint64_t* count) {
  if (!a.in) return LnkErr::InvalidParam;
  if (l->inAt + 8u * a.dims > l->inputLength) return LnkErr::SizeWrong;
  a.boundsAt = l->inAt;
  for (uint32_t d = 0; d < a.dims; ++d) {
    const int32_t lower = le::Get<int32_t>(l->input + l->inAt + 8u * d);
    const int32_t upper = le::Get<int32_t>(l->input + l->inAt + 8u * d + 4);
    // An empty dimension (upper one below lower) is an array of no elements.
    if (int64_t(upper) < int64_t(lower) - 1) return LnkErr::InvalidParam;
    const uint64_t span = uint64_t(int64_t(upper) - int64_t(lower)) + 1;
    if (*count > UINT32_MAX || span > UINT32_MAX) return LnkErr::SizeWrong;
    *count *= span;
  }
  l->inAt += 8u * a.dims;
  ++l->wordCount;  // the address of the bounds pairs
  return LnkErr::None;
}

// Place and size of argument i, checked against what arrived and the room of the
// answer. 0 or the refusal.
LnkError PlaceArgument(Arg* args, uint32_t i, uint32_t n, CallLayout* l) {
  const ParamView q{args[i].record};
  const uint32_t flags = q.Flags();
  Arg& a = args[i];
  a = Arg{q.p, 0, 0, 0, 0, false, false, false, false};
  a.in = (flags & LnkParamFlag::In) != 0;
  a.out = (flags & LnkParamFlag::Out) != 0;
  a.dims = (flags & LnkParamFlag::BoundsMask) >> LnkParamFlag::BoundsShift;
  bool sized = false;
  uint64_t count = 1;
  if ((flags & LnkParamFlag::CountFrom) != 0) {
    const LnkError e = CountFromParameter(args, i, n, *l, &count, &sized);
    if (e != LnkErr::None) return e;
  }
  if (a.dims != 0) {
    const LnkError e = ReadBounds(a, l, &count);
    if (e != LnkErr::None) return e;
    sized = true;
  }
  if (sized) {
    const uint64_t element = q.ElementSize() != 0 ? q.ElementSize() : q.Size();
    if (count > UINT32_MAX) return a.in ? LnkErr::SizeWrong : LnkErr::InvalidParam;
    a.bytes = element * count;
  } else if (a.in && q.IsText()) {
    const uint64_t left = l->inAt <= l->inputLength ? l->inputLength - l->inAt : 0;
    const void* nul = left != 0 ? std::memchr(l->input + l->inAt, 0, left) : nullptr;
    if (nul == nullptr) return LnkErr::SizeWrong;
    a.bytes = static_cast<const uint8_t*>(nul) - (l->input + l->inAt) + 1;
  } else {
    a.bytes = q.Size();
  }
  if (a.in) {
    if (l->inAt + a.bytes > l->inputLength) return LnkErr::SizeWrong;
    a.at = l->inAt;
    l->inAt += a.bytes;
  }
  if (a.out) {
    if (l->outAt + a.bytes > l->room) return LnkErr::SizeWrong;
    // Room the method leaves untouched answers zeros, never older buffer bytes.
    if (a.in) {
      std::memcpy(l->output + l->outAt, l->input + a.at, a.bytes);
    } else if (a.bytes != 0) {
      std::memset(l->output + l->outAt, 0, a.bytes);
    }
    a.at = l->outAt;
    l->outAt += a.bytes;
  }
  a.byValue = a.in && !a.out && !sized && !q.IsText() && a.bytes <= 8;
  a.isFloat = a.byValue && (q.TypeId() == kFloatTypeReal || q.TypeId() == kFloatTypeLReal);
  ++l->wordCount;
  return LnkErr::None;
}

// The call's words: a value or the address of its bytes per argument, each array's
// bounds address before it; the float mask marks the float values.
void FillWords(const Arg* args, uint32_t n, uint8_t* output, uint8_t* inputCopy, uint64_t* words, uint32_t* floatMask) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Arg& a = args[i];
    if (a.dims != 0) words[w++] = reinterpret_cast<uintptr_t>(inputCopy + a.boundsAt);
    uint8_t* place = a.out ? output + a.at : inputCopy + a.at;
    if (a.byValue) {
      if (a.isFloat && w < 32) *floatMask |= 1u << w;
      words[w++] = le::Unsigned(place, a.bytes);
    } else {
      words[w++] = reinterpret_cast<uintptr_t>(place);
    }
  }
}

// Size and alignment of an argument in the packed block.
uint64_t PackedSize(const Arg& a) { return a.byValue ? (a.bytes == 0 ? 1 : a.bytes) : 8; }
uint64_t PackedAlign(uint64_t size) { return size <= 1 ? 1 : size <= 2 ? 2 : size <= 4 ? 4 : 8; }

// Behind the object pointer, each argument with its natural alignment. 0 or the refusal.
LnkError PackArguments(const Arg* args, uint32_t n, const uint64_t* words, CallBlocks* blocks, MxMethodCall* call) {
  uint64_t length = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (args[i].dims != 0) length = ((length + 7) & ~uint64_t(7)) + 8;
    const uint64_t size = PackedSize(args[i]);
    const uint64_t align = PackedAlign(size);
    length = ((length + align - 1) & ~(align - 1)) + size;
  }
  blocks->packed = length <= kLocalPacked ? blocks->localPacked : static_cast<uint8_t*>(ModuleMemAlloc(length));
  if (blocks->packed == nullptr) return LnkErr::NoMemory;
  std::memset(blocks->packed, 0, length != 0 ? length : 1);
  uint64_t at = 0;
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Arg& a = args[i];
    if (a.dims != 0) {
      at = (at + 7) & ~uint64_t(7);
      std::memcpy(blocks->packed + at, &words[w++], 8);
      at += 8;
    }
    const uint64_t size = PackedSize(a);
    const uint64_t align = PackedAlign(size);
    at = (at + align - 1) & ~(align - 1);
    std::memcpy(blocks->packed + at, &words[w++], a.byValue ? a.bytes : 8);
    at += size;
  }
  call->packed = true;
  call->packedArgs = blocks->packed;
  call->packedLength = static_cast<uint32_t>(length);
  return LnkErr::None;
}

// A return value of up to 8 bytes from the call's word or double.
void StoreReturnValue(const MxMethodCall& call, uint64_t returnSize, uint8_t* output) {
  if (returnSize == 0 || returnSize > 8) return;
  if (call.returnFloat && returnSize == 4) {
    le::Put(output, static_cast<float>(call.returnDouble));
  } else if (call.returnFloat && returnSize == 8) {
    le::Put(output, call.returnDouble);
  } else {
    le::PutUnsigned(output, call.returnWord, static_cast<uint32_t>(returnSize));
  }
}

// The answer: the return value, then the outputs closed up; output arrays with a count
// parameter keep only the elements the method gave. Its length.
uint64_t CloseUpOutputs(Arg* args, uint32_t n, uint64_t returnSize, uint8_t* output, const uint8_t* inputCopy,
                        uint32_t* answerBytes) {
  for (uint32_t i = 0; i < n; ++i) {
    Arg& a = args[i];
    if (!a.out) continue;
    uint64_t keep = a.bytes;
    const ParamView q{a.record};
    if ((q.Flags() & LnkParamFlag::CountFrom) != 0) {
      const uint32_t k = q.CountParam() - 1;
      const ParamView c{args[k].record};
      const uint8_t* countAt = args[k].out ? output + args[k].at : inputCopy + args[k].at;
      const uint64_t element = q.ElementSize() != 0 ? q.ElementSize() : q.Size();
      const uint64_t count = le::Unsigned(countAt, c.Size());
      if (count <= UINT32_MAX && element * count < keep) keep = element * count;
    }
    a.bytes = keep;
  }
  // Counts are all read before anything moves; then the outputs close up in order.
  uint64_t answer = returnSize;
  for (uint32_t i = 0; i < n; ++i) {
    const Arg& a = args[i];
    if (answerBytes != nullptr) answerBytes[i] = a.out ? static_cast<uint32_t>(a.bytes) : 0;
    if (!a.out) continue;
    if (answer != a.at && a.bytes != 0) std::memmove(output + answer, output + a.at, a.bytes);
    answer += a.bytes;
  }
  return answer;
}

}  // namespace

LnkError InvokeMethod(IMxMethodCaller* caller, const uint8_t* method, void* object, const uint8_t* input,
                         uint32_t inputLength, uint32_t* outputLength, uint8_t* output, uint32_t* answerBytes) {
  if (method == nullptr) return LnkErr::InvalidState;
  const LnkMethodView m{method};
  if ((m.CallFlags() & LnkCallFlag::NotCallable) != 0) return LnkErr::AccessRefused;
  if (object == nullptr || caller == nullptr) return LnkErr::InvalidState;
  const uint32_t n = m.ParamCount();
  const uint64_t room = *outputLength;
  const uint64_t returnSize = m.ReturnSize();
  if (returnSize > room) return LnkErr::SizeWrong;
  if (returnSize != 0) std::memset(output, 0, returnSize);

  CallBlocks blocks;
  if (n > kLocalArgs) {
    blocks.args = static_cast<Arg*>(ModuleMemAlloc(sizeof(Arg) * n));
    if (blocks.args == nullptr) {
      blocks.args = blocks.local;
      return LnkErr::NoMemory;
    }
  }
  Arg* args = blocks.args;
  {
    const uint8_t* record = n != 0 ? m.Param(0) : nullptr;
    for (uint32_t i = 0; i < n; ++i, record += lnkrec::U32(record, 0)) args[i].record = record;
  }

  // Places and sizes of every parameter, all checked before anything is called.
  CallLayout layout{input, inputLength, output, room};
  layout.outAt = returnSize;
  for (uint32_t i = 0; i < n; ++i) {
    const LnkError e = PlaceArgument(args, i, n, &layout);
    if (e != LnkErr::None) return e;
  }

  // The request's input is copied: the method may change the arrays it is given.
  const uint64_t inAt = layout.inAt;
  const uint32_t wordCount = layout.wordCount;
  if (inAt != 0) {
    blocks.inputCopy = inAt <= kLocalInput ? blocks.localInput : static_cast<uint8_t*>(ModuleMemAlloc(inAt));
    if (blocks.inputCopy == nullptr) return LnkErr::NoMemory;
    std::memcpy(blocks.inputCopy, input, inAt);
  }
  blocks.words = wordCount <= kLocalWords ? blocks.localWords
                                          : static_cast<uint64_t*>(ModuleMemAlloc(sizeof(uint64_t) * wordCount));
  if (blocks.words == nullptr) return LnkErr::NoMemory;
  uint32_t floatMask = 0;
  FillWords(args, n, output, blocks.inputCopy, blocks.words, &floatMask);

  MxMethodCall call{};
  call.slot = m.Slot();
  call.words = blocks.words;
  call.wordCount = wordCount;
  call.floatMask = floatMask;
  call.returnSize = static_cast<uint32_t>(returnSize);
  call.returnFloat = m.ReturnTypeId() == kFloatTypeReal || m.ReturnTypeId() == kFloatTypeLReal;
  call.returnBuffer = returnSize > 8 ? output : nullptr;
  if ((m.CallFlags() & LnkCallFlag::Packed) != 0) {
    const LnkError e = PackArguments(args, n, blocks.words, &blocks, &call);
    if (e != LnkErr::None) return e;
  }

  const MxResult r = caller->CallMethod(object, &call);
  if (MxFailed(r)) return r == MX_E_NOT_FOUND ? LnkErr::InvalidState : MxLnkErrorOf(r);
  StoreReturnValue(call, returnSize, output);
  *outputLength = static_cast<uint32_t>(CloseUpOutputs(args, n, returnSize, output, blocks.inputCopy, answerBytes));
  return LnkErr::None;
}
