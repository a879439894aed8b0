#!/usr/bin/env python3
"""Holds catalogue.json against the standard nodeset.

  check_catalogue.py [--nodeset Opc.Ua.NodeSet2.Services.xml ...] [--catalogue catalogue.json]

Without --nodeset it reads the files the setup installs (schema.py), and the field names
of every class that the binary schema there describes must also agree with it.

Every class must agree with the standard type of its TypeId: its DefaultBinary id,
its fields (name, declared type, kind, array or not; supertype fields first), and
its base class must be one of the type's supertypes. Differences are allowed only
where the class lists them under "departures". Exit status 1 on any mismatch.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodeset", action="append", help="a nodeset file; the first that has a type gives it")
    ap.add_argument("--catalogue", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "catalogue.json"))
    a = ap.parse_args()
    sch = schema.Schema(a.nodeset) if a.nodeset else schema.installed_schema()
    binary = None if a.nodeset else schema.binary_schema_fields(schema.BINARY_SCHEMA)
    with open(a.catalogue, encoding="utf-8") as f:
        cat = json.load(f)
    classes = cat["classes"]
    errors = []
    by_name = {c["name"]: c for c in classes}
    if len(classes) != 327 or len(by_name) != 327:
        errors.append("expected 327 distinct classes, found %d" % len(by_name))
    for key in ("typeId", "binaryId"):
        ids = [c[key] for c in classes]
        if len(set(ids)) != len(ids):
            errors.append("a %s occurs twice" % key)
    type_ids = {c["typeId"] for c in classes}
    for c in classes:
        if c["binaryId"] in type_ids:
            errors.append("%s: DefaultBinary %d is also a TypeId" % (c["name"], c["binaryId"]))

    for c in classes:
        name, tid = c["name"], c["typeId"]
        deps = " ".join(c.get("departures", []))
        t = sch.types.get(tid)
        if t is None or not sch.is_structure(tid):
            errors.append("%s: TypeId %d is no standard structure type" % (name, tid))
            continue
        std = sch.name(tid)
        if std != name and ("standard name " + std) not in deps:
            errors.append("%s: the standard names TypeId %d %s" % (name, tid, std))
        if sch.encodings.get(tid) != c["binaryId"]:
            errors.append("%s: DefaultBinary %d, standard %s" % (name, c["binaryId"], sch.encodings.get(tid)))
        if bool(t["abstract"]) != bool(c["abstract"]):
            errors.append("%s: abstract flag differs" % name)
        want = []
        for fd in sch.all_fields(tid):
            want.append({"name": fd["name"], "type": sch.name(fd["dataType"]), "typeId": fd["dataType"],
                         "kind": sch.field_kind(fd["dataType"]), "array": fd["valueRank"] == 1})
        if want != c["fields"]:
            errors.append("%s: fields differ from the standard:\n  have %s\n  want %s" % (
                name, [f["name"] for f in c["fields"]], [f["name"] for f in want]))
        if binary is not None and std in binary and binary[std] != [f["name"] for f in want]:
            errors.append("%s: fields differ from the binary schema: %s" % (name, binary.get(std)))
        if c["base"]:
            base = by_name.get(c["base"])
            if base is None or base["typeId"] not in sch.chain(tid)[1:]:
                errors.append("%s: base %s is not a supertype" % (name, c["base"]))
        for fname in c.get("defaults", {}):
            if not any(f["name"] == fname and f["kind"] == "enum" for f in c["fields"]):
                errors.append("%s: default for %s, which is no enumeration field" % (name, fname))
    for e in errors:
        print(e)
    print("%d classes checked, %d problems" % (len(classes), len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
