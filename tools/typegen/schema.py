"""Reader for the standard OPC UA data type nodeset (Opc.Ua.NodeSet2.Services.xml).

Shared by make_catalogue.py (builds catalogue.json once) and check_catalogue.py
(holds the committed catalogue against the schema).
"""
import xml.etree.ElementTree as ET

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
    def __init__(self, path):
        root = ET.parse(path).getroot()
        self.alias = {}
        for a in root.iterfind("u:Aliases/u:Alias", NS):
            self.alias[a.get("Alias")] = a.text.strip()
        self.types = {}      # id -> dict
        self.encodings = {}  # type id -> DefaultBinary id
        for dt in root.iterfind("u:UADataType", NS):
            tid = _nid(dt.get("NodeId"))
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
                    dtype = self.alias.get(dtype, dtype)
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
                    self.encodings[_nid(r.text)] = _nid(obj.get("NodeId"))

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
