#!/usr/bin/env node
// node-opcua client doing the same reads as the session benchmark, for comparison:
// sequential Read requests of --nodes values each for --seconds.
//   node read_bench.js --url <endpoint> --nodes 1 --seconds 2
// Prints "RATE <reads per second> <values per second>".
"use strict";
const opcua = require("node-opcua");

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const url = arg("url");
  const count = parseInt(arg("nodes", "1"), 10);
  const seconds = parseFloat(arg("seconds", "2"));
  const client = opcua.OPCUAClient.create({
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicy: opcua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(url);
  const session = await client.createSession();
  const ns = (await session.readNamespaceArray()).indexOf("urn:dodezoded:test");
  const names = ["Int32", "Double", "UInt16", "Boolean", "Float"];
  const nodes = [];
  for (let i = 0; i < count; ++i)
    nodes.push({ nodeId: `ns=${ns};s=Scalar.${names[i % names.length]}`, attributeId: opcua.AttributeIds.Value });
  await session.read(nodes);  // warm up
  let reads = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < end) {
    await session.read(nodes);
    ++reads;
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(`RATE ${reads / elapsed} ${(reads * count) / elapsed}\n`);
  await session.close();
  await client.disconnect();
}

main().catch((err) => {
  process.stderr.write("read bench failed: " + (err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
