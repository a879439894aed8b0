#!/usr/bin/env node
// OPC UA test server for the module's own client: node-opcua on 127.0.0.1 with a
// small address space (scalars of every built-in type, arrays, an Int32 array of 40,000
// elements whose answer is larger than 64 KB, two structures, an enumeration, a method,
// changing values) and an optional user name login.
//
//   node test_server.js --port 0 --pki <folder> [--user operator --password <text>]
//                       [--unsecure-password]  (also offer a user name token without encryption)
//                       [--tick <ms>]          (how often Dynamic.Counter counts, default 100)
//                       [--keepalive-ms <ms>]  (revise every subscription's keep-alive to about
//                                               this period, whatever the client asked for)
//
// Prints "LISTENING <port>" on stdout once it accepts connections and
// "NAMESPACES <uri> ..." with the server's namespace array; ends on SIGTERM or when
// its stdin closes (so it never outlives the test that started it).
"use strict";
const path = require("path");
const opcua = require("node-opcua");
const { DataType, Variant, VariantArrayType, StatusCodes } = opcua;

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = parseInt(arg("port", "0"), 10);
const pki = arg("pki", path.join(__dirname, "pki"));
const user = arg("user", "operator");
const password = arg("password", "op-secret");
const publishInterval = parseInt(arg("tick", "100"), 10);
const keepAliveMs = parseInt(arg("keepalive-ms", "0"), 10);

// A server that holds a Publish for a long keep-alive: each subscription's maximum
// keep-alive count is revised so that count x publishing interval covers the period
// (and its lifetime to three keep-alives, as the OPC UA Services ask).
if (keepAliveMs > 0) {
  const create = opcua.ServerSession.prototype.createSubscription;
  opcua.ServerSession.prototype.createSubscription = function (parameters) {
    const subscription = create.call(this, parameters);
    subscription.maxKeepAliveCount = Math.max(2, Math.ceil(keepAliveMs / subscription.publishingInterval));
    subscription.lifeTimeCount = Math.max(subscription.lifeTimeCount, 3 * subscription.maxKeepAliveCount);
    subscription.resetLifeTimeAndKeepAliveCounters();
    return subscription;
  };
}

const typesNodeSet = path.join(__dirname, "test_types.NodeSet2.xml");

function scalarValues() {
  return [
    ["Boolean", DataType.Boolean, true],
    ["SByte", DataType.SByte, -12],
    ["Byte", DataType.Byte, 200],
    ["Int16", DataType.Int16, -1234],
    ["UInt16", DataType.UInt16, 54321],
    ["Int32", DataType.Int32, -123456789],
    ["UInt32", DataType.UInt32, 3456789012],
    ["Int64", DataType.Int64, [0xFFFFFFFF, 0xFFFFFF85]], // -123
    ["UInt64", DataType.UInt64, [0x00000001, 0x00000002]], // 0x100000002
    ["Float", DataType.Float, 1.5],
    ["Double", DataType.Double, 3.25],
    ["String", DataType.String, "Hello Morlane"],
    ["DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678))],
    ["Guid", DataType.Guid, "72962B91-FA75-4AE6-8D28-B404DC7DAF63"],
    ["ByteString", DataType.ByteString, Buffer.from([1, 2, 3, 4, 5])],
    ["XmlElement", DataType.XmlElement, "<a>1</a>"],
    ["NodeId", DataType.NodeId, opcua.coerceNodeId("ns=1;i=42")],
    ["ExpandedNodeId", DataType.ExpandedNodeId, opcua.coerceExpandedNodeId("ns=1;s=Expanded")],
    ["StatusCode", DataType.StatusCode, StatusCodes.BadOutOfRange],
    ["QualifiedName", DataType.QualifiedName, new opcua.QualifiedName({ namespaceIndex: 1, name: "Qualified" })],
    ["LocalizedText", DataType.LocalizedText, new opcua.LocalizedText({ locale: "en", text: "Localized" })],
  ];
}

function arrayValues() {
  return [
    ["Boolean", DataType.Boolean, [true, false, true]],
    ["Byte", DataType.Byte, Buffer.from([1, 2, 250])],
    ["Int16", DataType.Int16, new Int16Array([-1, 2, -3])],
    ["UInt16", DataType.UInt16, new Uint16Array([1, 2, 65535])],
    ["Int32", DataType.Int32, new Int32Array([10, -20, 30, -40, 50])],
    ["UInt32", DataType.UInt32, new Uint32Array([1, 2, 4000000000])],
    ["Float", DataType.Float, new Float32Array([0.5, -1.25])],
    ["Double", DataType.Double, new Float64Array([1.5, 2.5, -3.5])],
    ["String", DataType.String, ["alpha", "beta", "gamma"]],
  ];
}

async function main() {
  const certificateManager = new opcua.OPCUACertificateManager({
    rootFolder: pki,
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();

  const server = new opcua.OPCUAServer({
    port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    resourcePath: "/UA/DoDeZodEdTest",
    nodeset_filename: [opcua.nodesets.standard, typesNodeSet],
    serverCertificateManager: certificateManager,
    privateKeyFile: path.join(pki, "own", "private", "private_key.pem"),
    certificateFile: path.join(pki, "own", "certs", "test_server.pem"),
    // A secured policy beside None makes the server offer user name tokens on the
    // None endpoint, with the password encrypted for that policy.
    securityModes: [opcua.MessageSecurityMode.None, opcua.MessageSecurityMode.SignAndEncrypt],
    securityPolicies: [opcua.SecurityPolicy.None, opcua.SecurityPolicy.Basic256Sha256],
    allowUnsecurePassword: process.argv.includes("--unsecure-password"),
    allowAnonymous: true,
    userManager: {
      isValidUser: (name, pass) => name === user && pass === password,
    },
    serverCapabilities: { maxSessions: 200 },
    buildInfo: { productName: "DoDeZodEd test server", buildNumber: "1" },
    serverInfo: { applicationUri: "urn:dodezoded:test:server", productUri: "urn:dodezoded:test:server" },
  });
  await server.initialize();

  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.registerNamespace("urn:dodezoded:test");
  const typesNs = addressSpace.getNamespaceIndex("urn:dodezoded:test:types");
  const objects = addressSpace.rootFolder.objects;
  const folder = ns.addFolder(objects, { browseName: "Test", nodeId: "s=Test" });
  const rw = { accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite" };

  for (const [name, type, value] of scalarValues()) {
    ns.addVariable({
      componentOf: folder, browseName: "Scalar." + name, nodeId: "s=Scalar." + name,
      dataType: type, value: new Variant({ dataType: type, arrayType: VariantArrayType.Scalar, value }), ...rw,
    });
  }
  // A variable of the abstract BaseDataType holding an Int32.
  ns.addVariable({
    componentOf: folder, browseName: "Scalar.Variant", nodeId: "s=Scalar.Variant",
    dataType: "BaseDataType", value: new Variant({ dataType: DataType.Int32, value: 7 }), ...rw,
  });
  for (const [name, type, value] of arrayValues()) {
    ns.addVariable({
      componentOf: folder, browseName: "Array." + name, nodeId: "s=Array." + name,
      dataType: type, valueRank: 1, arrayDimensions: [0],
      value: new Variant({ dataType: type, arrayType: VariantArrayType.Array, value }), ...rw,
    });
  }
  ns.addVariable({
    componentOf: folder, browseName: "Array.Large", nodeId: "s=Array.Large",
    dataType: DataType.Int32, valueRank: 1, arrayDimensions: [0],
    value: new Variant({
      dataType: DataType.Int32, arrayType: VariantArrayType.Array,
      value: Int32Array.from({ length: 40000 }, (_, i) => i),
    }),
  });
  ns.addVariable({
    componentOf: folder, browseName: "Matrix.Int32", nodeId: "s=Matrix.Int32",
    dataType: DataType.Int32, valueRank: 2, arrayDimensions: [2, 3],
    value: new Variant({
      dataType: DataType.Int32, arrayType: VariantArrayType.Matrix,
      dimensions: [2, 3], value: new Int32Array([1, 2, 3, 4, 5, 6]),
    }), ...rw,
  });

  // Structures and the enumeration of the types nodeset.
  const pointType = addressSpace.findDataType("TestPoint", typesNs);
  const optionalType = addressSpace.findDataType("TestOptional", typesNs);
  const modeType = addressSpace.findDataType("TestMode", typesNs);
  const point = addressSpace.constructExtensionObject(pointType, { x: 1.25, y: -2.5, label: "P1", count: 7 });
  ns.addVariable({
    componentOf: folder, browseName: "Struct.Point", nodeId: "s=Struct.Point", dataType: pointType,
    value: new Variant({ dataType: DataType.ExtensionObject, value: point }), ...rw,
  });
  const optionalFull = addressSpace.constructExtensionObject(optionalType, { id: 11, note: "with note", limit: 9.5 });
  ns.addVariable({
    componentOf: folder, browseName: "Struct.Optional", nodeId: "s=Struct.Optional", dataType: optionalType,
    value: new Variant({ dataType: DataType.ExtensionObject, value: optionalFull }), ...rw,
  });
  const optionalPart = addressSpace.constructExtensionObject(optionalType, { id: 12, limit: 0.5 });
  ns.addVariable({
    componentOf: folder, browseName: "Struct.OptionalPart", nodeId: "s=Struct.OptionalPart", dataType: optionalType,
    value: new Variant({ dataType: DataType.ExtensionObject, value: optionalPart }), ...rw,
  });
  ns.addVariable({
    componentOf: folder, browseName: "Enum.Mode", nodeId: "s=Enum.Mode", dataType: modeType,
    value: new Variant({ dataType: DataType.Int32, value: 2 }), ...rw,
  });

  // Values that change, for subscriptions.
  let counter = 0;
  const counterVar = ns.addVariable({
    componentOf: folder, browseName: "Dynamic.Counter", nodeId: "s=Dynamic.Counter", dataType: DataType.UInt32,
    value: new Variant({ dataType: DataType.UInt32, value: 0 }),
  });
  const timer = setInterval(() => {
    counter = (counter + 1) >>> 0;
    counterVar.setValueFromSource(new Variant({ dataType: DataType.UInt32, value: counter }));
  }, publishInterval);

  // Method with inputs and outputs: Add(Int32 a, Double b) -> (Double sum, String text).
  const methods = ns.addObject({ organizedBy: folder, browseName: "Methods", nodeId: "s=Methods" });
  const add = ns.addMethod(methods, {
    browseName: "Add", nodeId: "s=Methods.Add",
    inputArguments: [
      { name: "a", dataType: DataType.Int32 },
      { name: "b", dataType: DataType.Double },
    ],
    outputArguments: [
      { name: "sum", dataType: DataType.Double },
      { name: "text", dataType: DataType.String },
    ],
  });
  add.bindMethod((inputs, context, callback) => {
    const sum = inputs[0].value + inputs[1].value;
    callback(null, {
      statusCode: StatusCodes.Good,
      outputArguments: [
        { dataType: DataType.Double, value: sum },
        { dataType: DataType.String, value: "sum=" + sum },
      ],
    });
  });

  await server.start();
  const actualPort = server.endpoints[0].port;
  process.stdout.write("NAMESPACES " + addressSpace.getNamespaceArray().map((n) => n.namespaceUri).join(" ") + "\n");
  process.stdout.write("LISTENING " + actualPort + "\n");

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    clearInterval(timer);
    try {
      await server.shutdown(0);
    } finally {
      process.exit(0);
    }
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdin.on("end", stop);
  process.stdin.on("error", stop);
  process.stdin.resume();
}

main().catch((err) => {
  process.stderr.write("test server failed: " + (err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
