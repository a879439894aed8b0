#!/usr/bin/env python3
"""Builds tools/typegen/catalogue.json once; the result is committed.

Inputs:
  --nodeset   Opc.Ua.NodeSet2.Services.xml (field definitions, ids, encodings)
  --classes   a markdown file holding the module's table of structure classes
              (| `Class` | TypeId | DefaultBinary | Base class | notes |)

The class list, the C++ base classes and the module's class names where they differ
from the standard's come from the class table; every field, type and id comes from the
nodeset (a DefaultBinary id of the table that the standard does not share is replaced
by the standard's and listed under "departures").
"""
import argparse
import json
import re
import sys

from schema import Schema

ROW = re.compile(r"^\| `(\w+)` \| (\d+) \| (\d+) \| (?:`(\w+)`)? *\| (.*)\|\s*$")

# Class names of the module that differ from the standard's symbolic name.
RENAMED = {20999: "SessionlessInvocationUris"}

# Array element classes kept besides those the fields need: the abstract QoS
# element types and DataChangeFilter are built as arrays by hand elsewhere.
EXTRA_ARRAYS = ["DataChangeFilter", "QosDataType", "TransmitQosDataType", "ReceiveQosDataType"]

# Value classes with an array instance.
BUILTIN_ARRAYS = ["string", "bytestring", "localizedtext", "qualifiedname", "statuscode",
                  "diagnosticinfo", "nodeid", "expandednodeid", "variant", "datavalue", "extobj"]

# Enumeration fields that start at 1 (their enumeration has no 0 value).
DEFAULTS = {
    "UpdateDataDetails": {"PerformInsertReplace": 1},
    "UpdateEventDetails": {"PerformInsertReplace": 1},
    "UpdateStructureDataDetails": {"PerformInsertReplace": 1},
    "ModificationInfo": {"UpdateType": 1},
    "IdentityMappingRuleType": {"CriteriaType": 1},
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodeset", required=True)
    ap.add_argument("--classes", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    sch = Schema(a.nodeset)
    rows = []
    with open(a.classes, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                rows.append(m.groups())
    if len(rows) != 327:
        sys.exit("expected 327 class rows, found %d" % len(rows))

    classes = []
    problems = []
    for name, tid, bid, base, notes in rows:
        tid, bid = int(tid), int(bid)
        t = sch.types.get(tid)
        if t is None:
            problems.append("%s: TypeId %d not in the nodeset" % (name, tid))
            continue
        std = sch.name(tid)
        cls = RENAMED.get(tid, name)
        if cls != name and tid not in RENAMED:
            problems.append("%s: name differs" % name)
        std_bid = sch.encodings.get(tid)
        departures = []
        if std_bid != bid:
            # The class table's binary id is taken only where the standard agrees.
            departures.append("class table DefaultBinary %d replaced by the standard's %d" % (bid, std_bid))
            bid = std_bid
        if std != cls:
            departures.append("standard name %s" % std)
        fields = []
        for fd in sch.all_fields(tid):
            if fd["optional"]:
                problems.append("%s.%s optional" % (cls, fd["name"]))
            kind = sch.field_kind(fd["dataType"])
            vr = fd["valueRank"]
            if vr not in (-1, 1):
                problems.append("%s.%s value rank %d" % (cls, fd["name"], vr))
            fields.append({
                "name": fd["name"],
                "type": sch.name(fd["dataType"]),
                "typeId": fd["dataType"],
                "kind": kind,
                "array": vr == 1,
            })
        if t["union"] or t["optionSet"]:
            problems.append("%s: union or option set" % cls)
        entry = {
            "name": cls,
            "typeId": tid,
            "binaryId": bid,
            "base": base or "",
            "abstract": t["abstract"],
            "fields": fields,
        }
        if name in DEFAULTS:
            entry["defaults"] = DEFAULTS[name]
        if departures:
            entry["departures"] = departures
        classes.append(entry)

    names = {c["name"] for c in classes}
    for c in classes:
        for fd in c["fields"]:
            if fd["kind"] == "struct" and fd["type"] not in names:
                problems.append("%s.%s: structure %s not in the catalogue" % (c["name"], fd["name"], fd["type"]))
    if problems:
        sys.exit("\n".join(problems))

    used = set()
    for c in classes:
        for fd in c["fields"]:
            if fd["array"] and fd["kind"] == "struct":
                used.add(fd["type"])
    arrays = sorted(used | set(EXTRA_ARRAYS))
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump({"builtinArrays": BUILTIN_ARRAYS, "structureArrays": arrays, "classes": classes}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
