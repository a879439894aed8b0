// Decodes structure encodings made by the module with node-opcua, an independent
// OPC UA stack, and encodes them again: the bytes must be the same.
//   node structures_node_check.js <node_modules dir> <input file>
// Input: one structure a line, "<class name> <hex of its body encoding>".
// Output: one line per class that node-opcua decodes differently, a summary line;
// exit status 1 when any class differs.
"use strict";
const fs = require("fs");
const modules = process.argv[2];
const types = require(modules + "/node-opcua-types");
const { BinaryStream } = require(modules + "/node-opcua-binary-stream");

// Our class names that node-opcua spells otherwise.
const renamed = { SessionlessInvocationUris: "SessionlessInvokeResponseType" };

let checked = 0;
const missing = [];
const failed = [];
for (const line of fs.readFileSync(process.argv[3], "utf8").split("\n")) {
  if (!line.trim()) continue;
  const [name, hex] = line.trim().split(/\s+/);
  const Cls = types[renamed[name] || name];
  if (typeof Cls !== "function") {
    missing.push(name);
    continue;
  }
  const buf = Buffer.from(hex || "", "hex");
  try {
    const v = new Cls();
    const s = new BinaryStream(buf);
    v.decode(s);
    if (s.length !== buf.length) throw new Error(`consumed ${s.length} of ${buf.length} bytes`);
    const out = new BinaryStream(Buffer.alloc(buf.length + 4096));
    v.encode(out);
    const again = out.buffer.subarray(0, out.length).toString("hex");
    if (again !== buf.toString("hex")) throw new Error(`re-encoded differently:\n  ours ${buf.toString("hex")}\n  node ${again}`);
    ++checked;
  } catch (e) {
    failed.push(`${name}: ${String(e.message).split("\n").slice(0, 3).join("\n")}`);
  }
}
for (const f of failed) console.log(f);
console.log(`checked ${checked}, differing ${failed.length}, unknown to node-opcua ${missing.length}: ${missing.join(" ")}`);
process.exit(failed.length ? 1 : 0);
