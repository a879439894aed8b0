#!/usr/bin/env node
// Golden byte vectors for the binary codec tests, made by node-opcua's encoder.
//
//   node make_golden.js <fixture folder> <output folder>
//   node make_golden.js --skeleton <structure type>   (a fixture template)
//   node make_golden.js --reencode <in folder> <out folder>
//     (vectors + manifest of another encoder, decoded and encoded again by node-opcua)
//
// Every *.json in the fixture folder holds { "vectors": [ ... ] }; each vector is
// encoded with node-opcua and written as <output>/<name>.hex (hex text, 32 bytes a
// line). <output>/manifest.txt lists the vectors for the C++ tests, one a line:
//   name | kind | type | binary-encoding id | byte count
// The format of a vector and of its values is described in README.md beside this
// script. A fixture that leaves out a field of a structure is refused: every field
// is set explicitly, so that the vectors do not depend on node-opcua's defaults.
"use strict";

const fs = require("fs");
const path = require("path");

const modules = path.join(__dirname, "..", "node_modules");
const load = (name) => require(path.join(modules, name));

const types = load("node-opcua-types");
const { BinaryStream } = load("node-opcua-binary-stream");
const { Variant, DataType, VariantArrayType, encodeVariant, decodeVariant } = load("node-opcua-variant");
const { DataValue, encodeDataValue, decodeDataValue } = load("node-opcua-data-value");
const { getStatusCodeFromCode } = load("node-opcua-status-code");
const { resolveNodeId, ExpandedNodeId } = load("node-opcua-nodeid");
const { encodeExpandedNodeId, decodeExpandedNodeId } = load("node-opcua-basic-types");
const { LocalizedText, QualifiedName, DiagnosticInfo } = load("node-opcua-data-model");
const { encodeExtensionObject, decodeExtensionObject } = load("node-opcua-extension-object");
const { NumericRange } = load("node-opcua-numeric-range");

class FixtureError extends Error {}

function fail(where, message) {
  throw new FixtureError(`${where}: ${message}`);
}

// ---- scalars -------------------------------------------------------------------

const TICKS_1601_TO_1970 = 116444736000000000n;

// DateTime: a decimal string (or number) of 100-ns ticks since 1601, or null (0).
function makeDate(v, where) {
  if (v === null) return null;
  if (typeof v !== "string" && typeof v !== "number") fail(where, "DateTime must be a tick count");
  const ticks = BigInt(v);
  if (ticks < 0n) fail(where, "negative DateTime");
  if (ticks === 0n) return null; // node-opcua writes 0 for a null date
  const ms = Number((ticks - TICKS_1601_TO_1970 - (ticks % 10000n)) / 10000n);
  const d = new Date(ms);
  // node-opcua keeps the 100-ns remainder in picoseconds beside the Date.
  d.picoseconds = Number(ticks % 10000n) * 100000;
  return d;
}

function make64(v, where, signed) {
  if (typeof v !== "string" && typeof v !== "number") fail(where, "64-bit integer must be a decimal string");
  let n = BigInt(v);
  const min = signed ? -(1n << 63n) : 0n;
  const max = signed ? (1n << 63n) - 1n : (1n << 64n) - 1n;
  if (n < min || n > max) fail(where, "64-bit integer out of range");
  if (n < 0n) n += 1n << 64n;
  return [Number(n >> 32n), Number(n & 0xffffffffn)];
}

function makeFloat(v, where) {
  if (typeof v === "number") return v;
  const special = { NaN: NaN, Infinity: Infinity, "-Infinity": -Infinity, "-0": -0 };
  if (typeof v === "string" && v in special) return special[v];
  fail(where, "floating-point value must be a number, NaN, Infinity, -Infinity or -0");
}

const INT_RANGES = {
  SByte: [-128, 127], Byte: [0, 255], Int16: [-32768, 32767], UInt16: [0, 65535],
  Int32: [-2147483648, 2147483647], UInt32: [0, 4294967295],
};

function makeInt(v, type, where) {
  const [lo, hi] = INT_RANGES[type];
  if (!Number.isInteger(v) || v < lo || v > hi) fail(where, `${type} out of range: ${JSON.stringify(v)}`);
  return v;
}

function makeByteString(v, where) {
  if (v === null) return null;
  if (typeof v !== "string" || !/^([0-9a-fA-F]{2})*$/.test(v)) fail(where, "ByteString must be hex text or null");
  return Buffer.from(v, "hex");
}

function makeNodeId(v, where) {
  if (v === null) fail(where, "NodeId must be given (use \"i=0\" for the null NodeId)");
  if (typeof v !== "string") fail(where, "NodeId must be a string such as ns=1;i=5");
  return resolveNodeId(v);
}

function makeExpandedNodeId(v, where) {
  if (typeof v !== "object" || v === null) fail(where, "ExpandedNodeId must be {nodeId, namespaceUri, serverIndex}");
  requireKeys(v, ["nodeId", "namespaceUri", "serverIndex"], where);
  const n = makeNodeId(v.nodeId, where + ".nodeId");
  return new ExpandedNodeId(n.identifierType, n.value, n.namespace, v.namespaceUri, v.serverIndex);
}

function makeStatusCode(v, where) {
  if (!Number.isInteger(v) || v < 0 || v > 0xffffffff) fail(where, "StatusCode must be a UInt32");
  return getStatusCodeFromCode(v);
}

function makeLocalizedText(v, where) {
  if (typeof v !== "object" || v === null) fail(where, "LocalizedText must be {locale, text}");
  requireKeys(v, ["locale", "text"], where);
  return new LocalizedText({ locale: v.locale, text: v.text });
}

function makeQualifiedName(v, where) {
  if (typeof v !== "object" || v === null) fail(where, "QualifiedName must be {namespaceIndex, name}");
  requireKeys(v, ["namespaceIndex", "name"], where);
  return new QualifiedName({ namespaceIndex: v.namespaceIndex, name: v.name });
}

const DIAGNOSTIC_KEYS = ["symbolicId", "namespaceUri", "locale", "localizedText", "additionalInfo",
  "innerStatusCode", "innerDiagnosticInfo"];

function makeDiagnosticInfo(v, where) {
  if (v === null) return null;
  if (typeof v !== "object") fail(where, "DiagnosticInfo must be an object or null");
  requireKeys(v, DIAGNOSTIC_KEYS, where);
  // The string-table indexes are -1 when absent; an absent inner status is left unset.
  const index = (x, w) => (x === null ? -1 : makeInt(x, "Int32", w));
  const options = {
    symbolicId: index(v.symbolicId, where + ".symbolicId"),
    namespaceURI: index(v.namespaceUri, where + ".namespaceUri"),
    locale: index(v.locale, where + ".locale"),
    localizedText: index(v.localizedText, where + ".localizedText"),
    additionalInfo: v.additionalInfo,
    innerDiagnosticInfo: makeDiagnosticInfo(v.innerDiagnosticInfo, where + ".innerDiagnosticInfo"),
  };
  if (v.innerStatusCode !== null) options.innerStatusCode = makeStatusCode(v.innerStatusCode, where + ".innerStatusCode");
  return new DiagnosticInfo(options);
}

// A Variant: {dataType, arrayType: Scalar | Array | Matrix, value, dimensions}.
// dimensions is null except for a Matrix.
function makeVariant(v, where) {
  if (typeof v !== "object" || v === null) fail(where, "Variant must be {dataType, arrayType, value, dimensions}");
  requireKeys(v, ["dataType", "arrayType", "value", "dimensions"], where);
  const dataType = DataType[v.dataType];
  if (typeof dataType !== "number") fail(where, `unknown Variant dataType ${v.dataType}`);
  const arrayType = VariantArrayType[v.arrayType];
  if (typeof arrayType !== "number") fail(where, `unknown Variant arrayType ${v.arrayType}`);
  if (dataType === DataType.Null) return new Variant({ dataType: DataType.Null });
  let value;
  if (arrayType === VariantArrayType.Scalar) {
    value = makeBuiltIn(v.dataType, v.value, where + ".value");
  } else {
    if (!Array.isArray(v.value)) fail(where, "array Variant needs an array value");
    value = v.value.map((e, i) => makeBuiltIn(v.dataType, e, `${where}.value[${i}]`));
  }
  const options = { dataType, arrayType, value };
  if (arrayType === VariantArrayType.Matrix) {
    if (!Array.isArray(v.dimensions)) fail(where, "a Matrix needs dimensions");
    const product = v.dimensions.reduce((a, b) => a * b, 1);
    if (product !== value.length) fail(where, "Matrix dimensions do not match the element count");
    options.dimensions = v.dimensions;
  } else if (v.dimensions !== null) {
    fail(where, "dimensions are only for a Matrix");
  }
  // node-opcua's constructor coerces plain arrays of numbers into typed arrays for
  // the fixed-size types; that changes nothing on the wire.
  return new Variant(options);
}

function makeDataValue(v, where) {
  if (typeof v !== "object" || v === null) fail(where, "DataValue must be an object");
  requireKeys(v, ["value", "statusCode", "sourceTimestamp", "sourcePicoseconds", "serverTimestamp",
    "serverPicoseconds"], where);
  // Picoseconds are given as they go on the wire (UInt16, units of 10 ps, below 10000);
  // node-opcua keeps them together with the 100-ns remainder of the timestamp.
  const pico = (ticks, wire, w) => {
    if (!Number.isInteger(wire) || wire < 0 || wire > 9999) fail(w, "picoseconds must be 0..9999 (10 ps units)");
    const rest = ticks === null ? 0 : Number(BigInt(ticks) % 10000n) * 100000;
    return rest + wire * 10;
  };
  const dv = new DataValue({
    value: v.value === null ? null : makeVariant(v.value, where + ".value"),
    statusCode: makeStatusCode(v.statusCode, where + ".statusCode"),
    sourceTimestamp: makeDate(v.sourceTimestamp, where + ".sourceTimestamp"),
    sourcePicoseconds: pico(v.sourceTimestamp, v.sourcePicoseconds, where + ".sourcePicoseconds"),
    serverTimestamp: makeDate(v.serverTimestamp, where + ".serverTimestamp"),
    serverPicoseconds: pico(v.serverTimestamp, v.serverPicoseconds, where + ".serverPicoseconds"),
  });
  return dv;
}

// An ExtensionObject: null, or {"$type": structure name, ...every field}.
function makeExtensionObject(v, where) {
  if (v === null) return null;
  if (typeof v !== "object" || typeof v.$type !== "string") fail(where, "ExtensionObject must be null or {\"$type\": ...}");
  return makeStructure(v.$type, v, where, ["$type"]);
}

function makeBuiltIn(type, v, where) {
  switch (type) {
    case "Boolean":
      if (typeof v !== "boolean") fail(where, "Boolean must be true or false");
      return v;
    case "SByte": case "Byte": case "Int16": case "UInt16": case "Int32": case "UInt32":
      return makeInt(v, type, where);
    case "Int64": return make64(v, where, true);
    case "UInt64": return make64(v, where, false);
    case "Float": case "Double": return makeFloat(v, where);
    case "String": case "XmlElement":
      if (v !== null && typeof v !== "string") fail(where, `${type} must be a string or null`);
      return v;
    case "DateTime": return makeDate(v, where);
    case "NumericRange":
      if (v !== null && typeof v !== "string") fail(where, "NumericRange must be a string such as 1:2, or null");
      return v === null ? new NumericRange() : new NumericRange(v);
    case "Guid":
      if (typeof v !== "string" || !/^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/.test(v)) {
        fail(where, "Guid must be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
      }
      return v;
    case "ByteString": return makeByteString(v, where);
    case "NodeId": return makeNodeId(v, where);
    case "ExpandedNodeId": return makeExpandedNodeId(v, where);
    case "StatusCode": return makeStatusCode(v, where);
    case "QualifiedName": return makeQualifiedName(v, where);
    case "LocalizedText": return makeLocalizedText(v, where);
    case "ExtensionObject": return makeExtensionObject(v, where);
    case "DataValue": return makeDataValue(v, where);
    case "Variant": return makeVariant(v, where);
    case "DiagnosticInfo": return makeDiagnosticInfo(v, where);
    default: fail(where, `unknown built-in type ${type}`);
  }
}

// ---- structures ----------------------------------------------------------------

function requireKeys(obj, keys, where, extra = []) {
  for (const k of keys) if (!(k in obj)) fail(where, `field ${k} is not set`);
  for (const k of Object.keys(obj)) {
    if (!keys.includes(k) && !extra.includes(k)) fail(where, `unknown field ${k}`);
  }
}

function constructorOf(name, where) {
  const c = types[name];
  if (typeof c !== "function" || !c.schema) fail(where, `unknown structure type ${name}`);
  return c;
}

// The fields of a structure type, those of its supertypes first.
function allFields(name, where) {
  const c = constructorOf(name, where);
  const base = c.schema.baseType;
  const inherited = base && types[base] && types[base].schema && types[base].schema.fields ? allFields(base, where) : [];
  return inherited.concat(c.schema.fields);
}

function enumValue(field, v, where) {
  const e = types[field.fieldType];
  if (typeof v === "number") {
    if (!Number.isInteger(v) || v < 0 || v > 0xffffffff) fail(where, "enumeration value must be a UInt32");
    return v;
  }
  if (typeof v === "string" && e && typeof e[v] === "number") return e[v];
  fail(where, `bad value ${JSON.stringify(v)} for ${field.fieldType}`);
}

function fieldValue(field, v, where) {
  const one = (x, w) => {
    if (field.category === "enumeration") return enumValue(field, x, w);
    if (field.category === "complex") {
      if (x === null || typeof x !== "object") fail(w, `${field.fieldType} must be an object`);
      return makeStructure(field.fieldType, x, w, []);
    }
    return makeBuiltIn(field.fieldType, x, w);
  };
  if (field.isArray) {
    if (v === null) return null; // the null array
    if (!Array.isArray(v)) fail(where, "array field needs an array or null");
    return v.map((x, i) => one(x, `${where}[${i}]`));
  }
  return one(v, where);
}

function makeStructure(name, obj, where, extraKeys) {
  const C = constructorOf(name, where);
  const fields = allFields(name, where);
  requireKeys(obj, fields.map((f) => f.name), `${where} (${name})`, extraKeys);
  const value = new C({});
  for (const f of fields) value[f.name] = fieldValue(f, obj[f.name], `${where}.${f.name}`);
  return value;
}

// ---- vectors -------------------------------------------------------------------

// Kinds of vector:
//   structure: the fields of a structure, as a structure encodes itself;
//   envelope: the ExpandedNodeId of the binary encoding, then the fields (a service message body);
//   extensionobject: a complete ExtensionObject (encoding NodeId, 01, length, body);
//   variant, datavalue: one built-in value.
function encodeVector(vec, where) {
  requireKeys(vec, ["name", "kind", "type", "value"], where, ["comment"]);
  if (!/^[A-Za-z0-9_]+$/.test(vec.name)) fail(where, "vector names are letters, digits and _");
  const stream = new BinaryStream(1 << 22);
  let encodingId = 0;
  switch (vec.kind) {
    case "structure":
    case "envelope": {
      const s = makeStructure(vec.type, vec.value, `${where}.value`, []);
      const enc = s.schema.encodingDefaultBinary;
      encodingId = enc ? enc.value : 0;
      if (vec.kind === "envelope") encodeExpandedNodeId(enc, stream);
      s.encode(stream);
      break;
    }
    case "extensionobject": {
      const s = makeExtensionObject(vec.value, `${where}.value`);
      if (s && s.constructor.name !== vec.type && s.schema.name !== vec.type) fail(where, "type and $type differ");
      encodingId = s ? s.schema.encodingDefaultBinary.value : 0;
      encodeExtensionObject(s, stream);
      break;
    }
    case "variant":
      if (vec.type !== "Variant") fail(where, "a variant vector has type Variant");
      encodeVariant(makeVariant(vec.value, `${where}.value`), stream);
      break;
    case "datavalue":
      if (vec.type !== "DataValue") fail(where, "a datavalue vector has type DataValue");
      encodeDataValue(makeDataValue(vec.value, `${where}.value`), stream);
      break;
    default:
      fail(where, `unknown kind ${vec.kind}`);
  }
  return { bytes: Buffer.from(stream.buffer.subarray(0, stream.length)), encodingId };
}

function toHexText(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 32) {
    lines.push(Array.from(bytes.subarray(i, i + 32), (b) => b.toString(16).padStart(2, "0")).join(" "));
  }
  return lines.join("\n") + "\n";
}

// A template of a structure with every field at a neutral value, to start a fixture from.
function skeleton(name, depth = 0) {
  const out = {};
  for (const f of allFields(name, name)) {
    let v;
    if (f.isArray) v = [];
    else if (f.category === "enumeration") v = 0;
    else if (f.category === "complex") v = depth < 8 ? skeleton(f.fieldType, depth + 1) : {};
    else {
      v = {
        Boolean: false, String: null, ByteString: null, DateTime: "0", Int64: "0", UInt64: "0",
        Guid: "00000000-0000-0000-0000-000000000000", NodeId: "i=0", NumericRange: null, ExtensionObject: null, DiagnosticInfo: null,
        ExpandedNodeId: { nodeId: "i=0", namespaceUri: null, serverIndex: 0 },
        LocalizedText: { locale: null, text: null }, QualifiedName: { namespaceIndex: 0, name: null },
        Variant: { dataType: "Null", arrayType: "Scalar", value: null, dimensions: null }, StatusCode: 0,
        DataValue: { value: null, statusCode: 0, sourceTimestamp: null, sourcePicoseconds: 0, serverTimestamp: null, serverPicoseconds: 0 },
      }[f.fieldType];
      if (v === undefined) v = 0;
    }
    out[f.name] = v;
  }
  return out;
}

// Reads vectors written by someone else (the module) with node-opcua's decoder and
// writes them again with its encoder: two encodings that node-opcua turns into the
// same bytes carry the same value.
function reencodeFolder(inDir, outDir) {
  const lines = fs.readFileSync(path.join(inDir, "manifest.txt"), "utf8").split("\n");
  fs.mkdirSync(outDir, { recursive: true });
  let count = 0;
  for (const line of lines) {
    if (!line.trim() || line.startsWith("#")) continue;
    const [name, kind, type] = line.split("|").map((x) => x.trim());
    const text = fs.readFileSync(path.join(inDir, `${name}.hex`), "utf8").replace(/\s+/g, "");
    const input = new BinaryStream(Buffer.from(text, "hex"));
    const out = new BinaryStream(1 << 22);
    switch (kind) {
      case "structure":
      case "envelope": {
        const C = constructorOf(type, name);
        if (kind === "envelope") {
          const id = decodeExpandedNodeId(input);
          if (id.value !== C.schema.encodingDefaultBinary.value) fail(name, `encoding id ${id.value} is not ${type}'s`);
          encodeExpandedNodeId(C.schema.encodingDefaultBinary, out);
        }
        const s = new C({});
        s.decode(input);
        s.encode(out);
        break;
      }
      case "extensionobject": encodeExtensionObject(decodeExtensionObject(input), out); break;
      case "variant": encodeVariant(decodeVariant(input), out); break;
      case "datavalue": encodeDataValue(decodeDataValue(input), out); break;
      default: fail(name, `unknown kind ${kind}`);
    }
    if (input.length !== input.buffer.length) fail(name, `node-opcua read ${input.length} of ${input.buffer.length} bytes`);
    fs.writeFileSync(path.join(outDir, `${name}.hex`), toHexText(Buffer.from(out.buffer.subarray(0, out.length))));
    ++count;
  }
  process.stdout.write(`${count} vectors re-encoded to ${outDir}\n`);
  return 0;
}

function main(argv) {
  if (argv.length === 3 && argv[0] === "--reencode") return reencodeFolder(argv[1], argv[2]);
  if (argv.length === 2 && argv[0] === "--skeleton") {
    process.stdout.write(JSON.stringify(skeleton(argv[1]), null, 2) + "\n");
    return 0;
  }
  if (argv.length !== 2) {
    process.stderr.write("usage: make_golden.js <fixture folder> <output folder>\n");
    return 2;
  }
  const [fixtureDir, outDir] = argv;
  const files = fs.readdirSync(fixtureDir).filter((f) => f.endsWith(".json")).sort();
  if (files.length === 0) {
    process.stderr.write(`no fixtures in ${fixtureDir}\n`);
    return 1;
  }
  fs.mkdirSync(outDir, { recursive: true });
  const manifest = ["# name | kind | type | binary-encoding id | byte count (written by make_golden.js)"];
  const names = new Set();
  const errors = [];
  for (const file of files) {
    let doc;
    try {
      doc = JSON.parse(fs.readFileSync(path.join(fixtureDir, file), "utf8"));
      if (!Array.isArray(doc.vectors)) fail(file, "a fixture file holds {\"vectors\": [...]}");
    } catch (e) {
      errors.push(e instanceof FixtureError ? e.message : `${file}: ${e.message}`);
      continue;
    }
    doc.vectors.forEach((vec, i) => {
      const where = `${file}[${i}]${vec && vec.name ? " " + vec.name : ""}`;
      try {
        if (names.has(vec.name)) fail(where, "vector name used twice");
        names.add(vec.name);
        const { bytes, encodingId } = encodeVector(vec, where);
        fs.writeFileSync(path.join(outDir, `${vec.name}.hex`), toHexText(bytes));
        manifest.push(`${vec.name} | ${vec.kind} | ${vec.type} | ${encodingId} | ${bytes.length}`);
      } catch (e) {
        if (!(e instanceof FixtureError)) throw e;
        errors.push(e.message);
      }
    });
  }
  // Every broken vector is reported, not only the first; then nothing counts.
  if (errors.length > 0) {
    for (const e of errors) process.stderr.write(`make_golden: ${e}\n`);
    return 1;
  }
  fs.writeFileSync(path.join(outDir, "manifest.txt"), manifest.join("\n") + "\n");
  process.stdout.write(`${names.size} vectors written to ${outDir}\n`);
  return 0;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`make_golden: ${e instanceof FixtureError ? e.message : e.stack}\n`);
  process.exitCode = 1;
}
