// The module's classes by class id. The order is the enumeration order; the PubSub
// device reports the client's class name, as the runtime's tooling expects.
#include "module/factory/module_class_factory.h"

namespace {
// Lets each row below name its class id by one 32-bit word, which is passed to MxClsid.
constexpr MxGuid C(uint32_t d1) { return MxClsid(d1); }
}  // namespace

// Creators of the classes, one for each class (several class ids share one).
MxResult CreateOpcUaPubSubDevice(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaClient(const MxGuid& classId, const MxGuid& iid, void** out);
// This creator and CreateOpcUaRtSession are not null: they refuse with MX_E_CLASS_NOT_SERVED.
// Dispatch still enumerates and names their rows, but creation fails as it would for an unknown
// id.
MxResult CreateOpcUaRtClient(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaRtSession(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaNode(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaMethod(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaSubscriber(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaPublisher(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaDataSet(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaProvider(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaLnkProvider(const MxGuid& classId, const MxGuid& iid, void** out);
MxResult CreateOpcUaSecurityGroup(const MxGuid& classId, const MxGuid& iid, void** out);

// Returns the one static table. Dispatch enumerates it by index and FindClass searches it by id,
// so a row's position is its enumeration index.
const MxClassEntry* ModuleClassTable() {
  // Several rows share a creator, which receives the class id it was asked for. The ids are not in
  // numeric order: 0x0313008F, in the last row, enumerates at index 23. 0x0313008C and 0x03130090
  // have no row, so FindClass reports them as not served. The first row pairs the pub-sub device
  // creator with the client's class name.
  static const MxClassEntry kTable[kModuleClassCount] = {
      {C(0x0313007E), "DoDeZodEd!COpcUaClient", CreateOpcUaPubSubDevice},
      {C(0x03130080), "DoDeZodEd!COpcUaClient", CreateOpcUaClient},
      {C(0x031300A0), "DoDeZodEd!COpcUaRtClient", CreateOpcUaRtClient},
      {C(0x031300A1), "DoDeZodEd!COpcUaRtSession", CreateOpcUaRtSession},
      {C(0x03130081), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x03130082), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x03130083), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x03130084), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x03130085), "DoDeZodEd!COpcUaMethod", CreateOpcUaMethod},
      {C(0x03130086), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x03130087), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x03130088), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x03130089), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x0313008A), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x0313008B), "DoDeZodEd!COpcUaNode", CreateOpcUaNode},
      {C(0x0313008D), "DoDeZodEd!COpcUaSubscriber", CreateOpcUaSubscriber},
      {C(0x0313008E), "DoDeZodEd!COpcUaPublisher", CreateOpcUaPublisher},
      {C(0x03130091), "DoDeZodEd!COpcUaDataSet", CreateOpcUaDataSet},
      {C(0x03130092), "DoDeZodEd!COpcUaDataSet", CreateOpcUaDataSet},
      {C(0x03130093), "DoDeZodEd!COpcUaDataSet", CreateOpcUaDataSet},
      {C(0x03130094), "DoDeZodEd!COpcUaDataSet", CreateOpcUaDataSet},
      {C(0x03130095), "DoDeZodEd!COpcUaProvider", CreateOpcUaProvider},
      {C(0x03130096), "DoDeZodEd!COpcUaLnkProvider", CreateOpcUaLnkProvider},
      {C(0x0313008F), "DoDeZodEd!COpcUaSecurityGroup", CreateOpcUaSecurityGroup},
  };
  // Function-local static storage is built on first use and lives as long as the module, so
  // callers never free it.
  return kTable;
}
