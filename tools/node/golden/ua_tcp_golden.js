#!/usr/bin/env node
// Golden UA TCP messages for the client framing tests, written by node-opcua's own
// transport and secure-channel chunker (security policy None, one final chunk).
//
//   node ua_tcp_golden.js <output table>
//
// Output: one line per message, "name | hex bytes", read by
// tests/client/ua_tcp_framing_test.cpp. The fixtures here and the records built
// by the test must describe the same values.
"use strict";

const fs = require("fs");
const path = require("path");

const modules = path.join(__dirname, "..", "node_modules");
const load = (name) => require(path.join(modules, name));

const transport = load("node-opcua-transport");
const { MessageChunker } = load("node-opcua-secure-channel");
const sc = load("node-opcua-service-secure-channel");
const types = load("node-opcua-types");
const { resolveNodeId } = load("node-opcua-nodeid");
const { Variant, DataType } = load("node-opcua-variant");
const { DataValue } = load("node-opcua-data-value");
const { StatusCodes } = load("node-opcua-status-code");

const POLICY_NONE = "http://opcfoundation.org/UA/SecurityPolicy#None";

// One message through the chunker; sequenceNumber is reached by advancing a fresh
// chunker's counter (it starts at 1).
function chunk(msgType, channelId, securityHeader, requestId, sequenceNumber, body) {
  const chunker = new MessageChunker({ securityMode: sc.MessageSecurityMode.None });
  const params = {
    channelId,
    securityHeader,
    securityOptions: {
      chunkSize: 65535,
      requestId,
      signatureLength: 0,
      sequenceHeaderSize: 8,
      plainBlockSize: 0,
      cipherBlockSize: 0,
    },
  };
  let out = null;
  for (let n = 1; n <= sequenceNumber; n++) {
    const parts = [];
    const status = chunker.chunkSecureMessage(msgType, params, body, (c) => {
      if (c) parts.push(Buffer.from(c));
    });
    if (status !== StatusCodes.Good) throw new Error(`${msgType}: ${status.toString()}`);
    if (parts.length !== 1) throw new Error(`${msgType}: ${parts.length} chunks`);
    out = parts[0];
  }
  return out;
}

function requestHeader(handle) {
  return new types.RequestHeader({
    authenticationToken: resolveNodeId("i=0"),
    timestamp: null,
    requestHandle: handle,
    returnDiagnostics: 0,
    auditEntryId: null,
    timeoutHint: 10000,
    additionalHeader: null,
  });
}

function responseHeader(handle) {
  return new types.ResponseHeader({
    timestamp: null,
    requestHandle: handle,
    serviceResult: StatusCodes.Good,
    serviceDiagnostics: undefined,
    stringTable: null,
    additionalHeader: null,
  });
}

const asym = () =>
  new sc.AsymmetricAlgorithmSecurityHeader({
    securityPolicyUri: POLICY_NONE,
    senderCertificate: null,
    receiverCertificateThumbprint: null,
  });
const sym = (tokenId) => new sc.SymmetricAlgorithmSecurityHeader({ tokenId });

const rows = [];
const add = (name, bytes) => rows.push(`${name} | ${bytes.toString("hex").replace(/(..)/g, "$1 ").trim()}`);

// HEL for an 18-character endpoint URL and the matching ACK / ERR answers.
add("hello", transport.packTcpMessage("HEL", new transport.HelloMessage({
  protocolVersion: 0, receiveBufferSize: 65535, sendBufferSize: 65535,
  maxMessageSize: 0x3fffc0, maxChunkCount: 64, endpointUrl: "opc.tcp://plc:4840",
})));
add("acknowledge", transport.packTcpMessage("ACK", new transport.AcknowledgeMessage({
  protocolVersion: 0, receiveBufferSize: 8192, sendBufferSize: 16384,
  maxMessageSize: 1048576, maxChunkCount: 32,
})));
add("error", transport.packTcpMessage("ERR", new transport.TCPErrorMessage({
  statusCode: StatusCodes.BadTcpEndpointUrlInvalid, reason: "no such endpoint",
})));

// OPN request of the client: issue, policy None, 3,600,000 ms.
add("open_request", chunk("OPN", 0, asym(), 1, 1, new types.OpenSecureChannelRequest({
  requestHeader: requestHeader(1), clientProtocolVersion: 0, requestType: 0,
  securityMode: 1, clientNonce: null, requestedLifetime: 3600000,
})));
// OPN response of a server: channel 7, token 3.
add("open_response", chunk("OPN", 7, asym(), 1, 1, new types.OpenSecureChannelResponse({
  responseHeader: responseHeader(1), serverProtocolVersion: 0,
  securityToken: new types.ChannelSecurityToken({ channelId: 7, tokenId: 3, createdAt: null, revisedLifetime: 600000 }),
  serverNonce: null,
})));
// MSG with a ReadRequest of two values.
add("read_request", chunk("MSG", 7, sym(3), 2, 2, new types.ReadRequest({
  requestHeader: requestHeader(2), maxAge: 0, timestampsToReturn: 2,
  nodesToRead: [
    new types.ReadValueId({ nodeId: resolveNodeId("ns=2;s=Motor.Speed"), attributeId: 13, indexRange: null,
      dataEncoding: { namespaceIndex: 0, name: null } }),
    new types.ReadValueId({ nodeId: resolveNodeId("ns=1;i=1001"), attributeId: 13, indexRange: null,
      dataEncoding: { namespaceIndex: 0, name: null } }),
  ],
})));
// MSG with the ReadResponse to it.
add("read_response", chunk("MSG", 7, sym(3), 2, 2, new types.ReadResponse({
  responseHeader: responseHeader(2),
  results: [
    new DataValue({ value: new Variant({ dataType: DataType.Double, value: 1.5 }) }),
    new DataValue({ value: new Variant({ dataType: DataType.Int32, value: -7 }) }),
  ],
  diagnosticInfos: null,
})));
// CLO of the channel.
add("close_request", chunk("CLO", 7, sym(3), 3, 3, new types.CloseSecureChannelRequest({
  requestHeader: requestHeader(3),
})));

const header = [
  "# UA TCP messages written by node-opcua (tools/node/golden/ua_tcp_golden.js).",
  "# name | bytes",
];
fs.writeFileSync(process.argv[2], header.concat(rows).join("\n") + "\n");
