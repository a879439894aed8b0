// Fuzz target: the runtime's JSON reader over arbitrary bytes, copying and in place,
// numbers as values and as text, with tight limits. The handler checks what every
// handler relies on: texts NUL-terminated at their length, balanced containers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/json_reader.h"

namespace {

// Counts events and checks each one: texts are read in full, containers never close below depth
// zero, and a countdown can make one event return MX_S_NOTHING_DONE.
class CCheckingHandler final : public IJsonSaxHandler {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult StartObject() override { return Open(); }
  MxResult EndObject() override { return Close(); }
  MxResult StartArray() override { return Open(); }
  MxResult EndArray() override { return Close(); }
  MxResult Key(const char* t, uint32_t n) override { return Text(t, n); }
  MxResult String(const char* t, uint32_t n) override { return Text(t, n); }
  MxResult Int(int32_t) override { return Event(); }
  MxResult Uint(uint32_t) override { return Event(); }
  MxResult Int64(int64_t) override { return Event(); }
  MxResult Uint64(uint64_t) override { return Event(); }
  MxResult Double(double) override { return Event(); }
  MxResult Bool(bool) override { return Event(); }
  MxResult Null() override { return Event(); }
  MxResult RawNumber(const char* t, uint32_t n) override {
    if (n == 0) std::abort();
    return Text(t, n);
  }
  // Open containers minus closed ones; after a parse that returns MX_OK it must be back at 0.
  int depth = 0;
  uint32_t stopAfter = 0;  // 0: never stop

 private:
  // Counts down once per event: with stopAfter 3 the third event returns MX_S_NOTHING_DONE, then
  // stopAfter stays 0 and later events get MX_OK.
  MxResult Event() { return (stopAfter != 0 && --stopAfter == 0) ? MX_S_NOTHING_DONE : MX_OK; }
  MxResult Text(const char* t, uint32_t n) {
    // Every text must end with a NUL at index n, so t[n] must be readable.
    if (t == nullptr || t[n] != 0) std::abort();
    volatile char sink = 0;
    // Reads every byte through a volatile so none of the reads can be dropped.
    for (uint32_t i = 0; i < n; ++i) sink = static_cast<char>(sink ^ t[i]);
    return Event();
  }
  MxResult Open() {
    ++depth;
    return Event();
  }
  MxResult Close() {
    // A close with no open container aborts.
    if (--depth < 0) std::abort();
    return Event();
  }
};

IJsonSaxReader* Reader() {
  // Built once and shared by every input, with the same limits each time.
  static IJsonSaxReader* reader = [] {
    IJsonSaxReader* r = nullptr;
    MxIgnore(CreateJsonReaderObject(MxIids::JsonReader, reinterpret_cast<void**>(&r)),
             "fuzzing: every result is an outcome to explore");
    const MxJsonReaderLimits limits{16, 64, 256, 64};
    MxIgnore(r->SetLimits(&limits), "fuzzing: every result is an outcome to explore");
    return r;
  }();
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger inputs are skipped, so the size fits the uint32_t below.
  if (size > 1u << 16) return 0;
  IJsonSaxReader* reader = Reader();
  const uint32_t n = static_cast<uint32_t>(size);
  for (uint32_t flags : {0u, static_cast<uint32_t>(kJsonReadNumbersAsText)}) {
    // First byte mod 8; 0 parses to the end. For example, 11 stops at the third event, and both
    // parses get the same value.
    const uint32_t stopAfter = size > 0 ? data[0] % 8 : 0;
    CCheckingHandler copying;
    copying.stopAfter = stopAfter;
    const MxResult a = reader->Parse(&copying, reinterpret_cast<const char*>(data), n, flags);
    if (a == MX_OK && copying.depth != 0) std::abort();

    std::vector<char> text(data, data + size);
    // Adds a NUL after the n bytes passed to ParseInSitu.
    text.push_back(0);
    CCheckingHandler inPlace;
    inPlace.stopAfter = stopAfter;
    const MxResult b = reader->ParseInSitu(&inPlace, text.data(), n, flags);
    // Both forms take and refuse the same texts.
    if (a != b) {
      // Prints both result words before aborting.
      std::fprintf(stderr, "copying %08X in place %08X\n", a.Word(), b.Word());
      std::abort();
    }
  }
  return 0;
}
