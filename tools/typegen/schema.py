"""Reader for the standard OPC UA data type nodesets, and where the setup installs them.

Shared by make_catalogue.py (builds catalogue.json once), check_catalogue.py (holds the
committed catalogue against the standard) and check.sh (`schema.py missing`, `schema.py
status-csv`).
"""
import os
import sys
import xml.etree.ElementTree as ET

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_NPM = os.path.join(_REPO, "tools", "typegen", "schema", "node_modules", "node-opcua-nodesets", "nodesets")
_DEBIAN = "/usr/share/open62541/schema"
# Release 1.05.03 of the standard's nodeset and binary schema (npm, pinned by
# tools/typegen/schema/package-lock.json). The nodeset leaves out the service messages.
NODESET = os.path.join(_NPM, "Opc.Ua.NodeSet2.xml")
BINARY_SCHEMA = os.path.join(_NPM, "Opc.Ua.Types.bsd")
# Release 1.05.02's nodeset with the service messages and its StatusCode table (Debian's
# open62541 tools); the module's status texts are that table.
SERVICES_NODESET = os.path.join(_DEBIAN, "Opc.Ua.NodeSet2.Services.xml")
STATUS_CSV = os.path.join(_DEBIAN, "StatusCode.csv")
INSTALLED = (NODESET, BINARY_SCHEMA, SERVICES_NODESET, STATUS_CSV)

# What release 1.05.03 changed in the service messages over 1.05.02's services nodeset:
# two base types became abstract, the NodeId of HistoryUpdateDetails moved into each of
# its subtypes, and ReadEventDetails2 was added. The fields that come out are confirmed
# by the binary schema of 1.05.03 (check_catalogue.py).
SERVICE_MADE_ABSTRACT_1_05_03 = (641, 677)    # HistoryReadDetails, HistoryUpdateDetails
SERVICE_FIELDS_MOVED_DOWN_1_05_03 = (677,)    # HistoryUpdateDetails
SERVICE_ADDED_1_05_03 = {
    32799: {"name": "ReadEventDetails2", "super": 644, "binary": 32800,
            "fields": [{"name": "ReadModified", "dataType": 1, "valueRank": -1, "optional": False}]},
}

NS = {"u": "http://opcfoundation.org/UA/2011/03/UANodeSet.xsd"}

BUILTIN = {
    1: "Boolean", 2: "SByte", 3: "Byte", 4: "Int16", 5: "UInt16", 6: "Int32",
    7: "UInt32", 8: "Int64", 9: "UInt64", 10: "Float", 11: "Double",
    12: "String", 13: "DateTime", 14: "Guid", 15: "ByteString",
    16: "XmlElement", 17: "NodeId", 18: "ExpandedNodeId", 19: "StatusCode",
    20: "QualifiedName", 21: "LocalizedText", 22: "Structure", 23: "DataValue",
    24: "BaseDataType", 25: "DiagnosticInfo",
}
ENUMERATION = 29
STRUCTURE = 22

# Field kinds of the catalogue, by built-in type.
BUILTIN_KIND = {
    "Boolean": "bool", "SByte": "sbyte", "Byte": "byte", "Int16": "int16",
    "UInt16": "uint16", "Int32": "int32", "UInt32": "uint32", "Int64": "int64",
    "UInt64": "uint64", "Float": "float", "Double": "double",
    "String": "string", "XmlElement": "string", "DateTime": "datetime",
    "Guid": "guid", "ByteString": "bytestring", "NodeId": "nodeid",
    "ExpandedNodeId": "expandednodeid", "StatusCode": "statuscode",
    "QualifiedName": "qualifiedname", "LocalizedText": "localizedtext",
    "Structure": "extobj", "DataValue": "datavalue", "BaseDataType": "variant",
    "DiagnosticInfo": "diagnosticinfo",
}

# Option sets carried by the mask value classes; other option sets stay plain integers.
MASK32 = {"PermissionType", "DataSetFieldContentMask", "UadpNetworkMessageContentMask",
          "UadpDataSetMessageContentMask", "JsonNetworkMessageContentMask",
          "JsonDataSetMessageContentMask", "UserConfigurationMask",
          "PubSubConfigurationRefMask"}
MASK16 = {"DataSetFieldFlags"}


def _nid(text):
    text = text.strip()
    if not text.startswith("i="):
        raise ValueError("unexpected NodeId " + text)
    return int(text[2:])


class Schema:
    """The data types of one or more nodesets; a type is taken from the first file that has it."""

    def __init__(self, paths):
        self.types = {}      # id -> dict
        self.encodings = {}  # type id -> DefaultBinary id
        for path in [paths] if isinstance(paths, str) else paths:
            self._read(path)

    def _read(self, path):
        root = ET.parse(path).getroot()
        alias = {}
        for a in root.iterfind("u:Aliases/u:Alias", NS):
            alias[a.get("Alias")] = a.text.strip()
        for dt in root.iterfind("u:UADataType", NS):
            tid = _nid(dt.get("NodeId"))
            if tid in self.types:
                continue
            sup = None
            for r in dt.iterfind("u:References/u:Reference", NS):
                if r.get("ReferenceType") == "HasSubtype" and r.get("IsForward") == "false":
                    sup = _nid(r.text)
            d = dt.find("u:Definition", NS)
            fields = None
            symbolic = None
            if d is not None:
                symbolic = d.get("SymbolicName")
                fields = []
                for f in d.iterfind("u:Field", NS):
                    dtype = f.get("DataType", "i=24")
                    dtype = alias.get(dtype, dtype)
                    fields.append({
                        "name": f.get("Name"),
                        "dataType": _nid(dtype),
                        "valueRank": int(f.get("ValueRank", "-1")),
                        "optional": f.get("IsOptional") == "true",
                    })
            self.types[tid] = {
                "id": tid, "name": dt.get("BrowseName"), "symbolic": symbolic or dt.get("SymbolicName"),
                "abstract": dt.get("IsAbstract") == "true", "super": sup, "fields": fields,
                "optionSet": d is not None and d.get("IsOptionSet") == "true",
                "union": d is not None and d.get("IsUnion") == "true",
            }
        for obj in root.iterfind("u:UAObject", NS):
            if obj.get("SymbolicName") != "DefaultBinary":
                continue
            for r in obj.iterfind("u:References/u:Reference", NS):
                if r.get("ReferenceType") == "HasEncoding" and r.get("IsForward") == "false":
                    self.encodings.setdefault(_nid(r.text), _nid(obj.get("NodeId")))

    def name(self, tid):
        if tid in BUILTIN:
            return BUILTIN[tid]
        t = self.types[tid]
        return t["symbolic"] or t["name"]

    def chain(self, tid):
        out = []
        while tid is not None:
            out.append(tid)
            if tid in BUILTIN or tid not in self.types:
                break
            tid = self.types[tid]["super"]
        return out

    def is_structure(self, tid):
        return STRUCTURE in self.chain(tid)

    def all_fields(self, tid):
        """The fields of a structure type, supertype fields first."""
        out = []
        for t in reversed(self.chain(tid)):
            if t in BUILTIN:
                continue
            fs = self.types[t]["fields"]
            if fs:
                out.extend(fs)
        return out

    def field_kind(self, tid):
        """Catalogue kind of a field's declared type."""
        ch = self.chain(tid)
        if ENUMERATION in ch:
            return "enum"
        name = self.name(tid)
        if name in MASK32:
            return "mask32"
        if name in MASK16:
            return "mask16"
        if STRUCTURE in ch:
            if tid == STRUCTURE or self.types[tid]["abstract"]:
                return "extobj"
            return "struct"
        base = ch[-1]
        if base not in BUILTIN:
            raise ValueError("type %d does not reach a built-in type" % tid)
        if base == 26 or base == 27 or base == 28:
            return "variant"
        return BUILTIN_KIND[BUILTIN[base]]


def installed_schema():
    """Release 1.05.03 as the setup installs it: the nodeset, the service messages from
    1.05.02's services nodeset, and what 1.05.03 changed in those."""
    sch = Schema([NODESET, SERVICES_NODESET])
    for tid in SERVICE_MADE_ABSTRACT_1_05_03:
        sch.types[tid]["abstract"] = True
    for tid in SERVICE_FIELDS_MOVED_DOWN_1_05_03:
        moved = sch.types[tid]["fields"]
        sch.types[tid]["fields"] = []
        for sub in sch.types.values():
            if sub["super"] == tid:
                sub["fields"] = moved + (sub["fields"] or [])
    for tid, added in SERVICE_ADDED_1_05_03.items():
        if tid not in sch.types:
            sch.types[tid] = {"id": tid, "name": added["name"], "symbolic": None, "abstract": False,
                              "super": added["super"], "fields": added["fields"],
                              "optionSet": False, "union": False}
            sch.encodings[tid] = added["binary"]
    return sch


def binary_schema_fields(path):
    """Structure name -> its field names in the binary schema, supertype fields first;
    array length fields and the bits of optional fields and unions left out."""
    ns = {"opc": "http://opcfoundation.org/BinarySchema/"}
    out = {}
    for st in ET.parse(path).getroot().iterfind("opc:StructuredType", ns):
        fields = st.findall("opc:Field", ns)
        lengths = {f.get("LengthField") for f in fields if f.get("LengthField")}
        out[st.get("Name")] = [f.get("Name") for f in fields
                               if f.get("Name") not in lengths and f.get("TypeName") != "opc:Bit"
                               and f.get("Name") != "SwitchField"]
    return out


def _main(argv):
    if argv == ["missing"]:
        missing = [p for p in INSTALLED if not os.path.isfile(p)]
        for p in missing:
            print(p)
        return 1 if missing else 0
    if argv == ["status-csv"]:
        print(STATUS_CSV)
        return 0
    print("usage: schema.py missing|status-csv", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
