#!/usr/bin/env node
// The node-opcua client doing the own client's benchmark reads on the same server:
// single reads one after the other, then reads of 100 values per request, each for a
// given time. Prints one JSON line {"readsPerSecond": .., "valuesPerSecond": .., "cpuUsPerRead": ..}
// (process CPU time per single read).
//   node read_bench.js <endpoint url> <namespace uri> [seconds per part]
"use strict";
const opcua = require("node-opcua");

async function main() {
  const url = process.argv[2];
  const nsUri = process.argv[3];
  const seconds = parseFloat(process.argv[4] || "2");
  const client = opcua.OPCUAClient.create({
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicy: opcua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 1 },
  });
  await client.connect(url);
  const session = await client.createSession();
  const ns = (await session.readNamespaceArray()).indexOf(nsUri);
  const one = { nodeId: `ns=${ns};s=Scalar.Int32`, attributeId: opcua.AttributeIds.Value };
  const hundred = [];
  const names = ["Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float", "Double"];
  for (let i = 0; i < 100; ++i)
    hundred.push({ nodeId: `ns=${ns};s=Scalar.${names[i % names.length]}`, attributeId: opcua.AttributeIds.Value });

  let reads = 0;
  let end = Date.now() + seconds * 1000;
  const t0 = Date.now();
  const cpu0 = process.cpuUsage();
  while (Date.now() < end) {
    await session.read(one);
    ++reads;
  }
  const readsPerSecond = reads / ((Date.now() - t0) / 1000);
  const cpu = process.cpuUsage(cpu0);
  const cpuUsPerRead = reads > 0 ? (cpu.user + cpu.system) / reads : 0;

  let values = 0;
  end = Date.now() + seconds * 1000;
  const t1 = Date.now();
  while (Date.now() < end) {
    const r = await session.read(hundred);
    values += r.length;
  }
  const valuesPerSecond = values / ((Date.now() - t1) / 1000);
  await session.close();
  await client.disconnect();
  process.stdout.write(JSON.stringify({ readsPerSecond, valuesPerSecond, cpuUsPerRead }) + "\n");
}

main().catch((err) => {
  process.stderr.write("read bench failed: " + (err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
