#!/usr/bin/env node
// PubSub configuration files made by node-opcua's encoder from a readable description.
//
//   node make_config.js <description.json>     (prints the file as hex)
//
// The description (see tests/pubsub/data/configs/README.md) names the published
// datasets, the connections with their writer and reader groups, and the namespaces;
// the output is an OPC UA UABinaryFileDataType whose Body holds the
// PubSubConfigurationDataType, as other OPC UA tools write it.
"use strict";

const fs = require("fs");
const path = require("path");

const modules = path.join(__dirname, "..", "node_modules");
const load = (name) => require(path.join(modules, name));
const t = load("node-opcua-types");
const { BinaryStream } = load("node-opcua-binary-stream");
const { Variant, DataType } = load("node-opcua-variant");
const { coerceNodeId } = load("node-opcua-nodeid");

function nodeId(ns, id) {
  return coerceNodeId(typeof id === "number" ? `ns=${ns};i=${id}` : `ns=${ns};s=${id}`);
}

function publisherId(v) {
  if (v === undefined || v === null) return new Variant({});
  if (typeof v === "string") return new Variant({ dataType: DataType.String, value: v });
  return new Variant({ dataType: DataType.UInt16, value: v });
}

function metaData(name, fields, major) {
  return new t.DataSetMetaDataType({
    name: name || "",
    fields: (fields || []).map(
      (f) =>
        new t.FieldMetaData({
          name: f.name,
          builtInType: f.builtInType,
          dataType: nodeId(0, f.dataType),
          valueRank: f.valueRank === undefined ? -1 : f.valueRank,
        })
    ),
    configurationVersion: new t.ConfigurationVersionDataType({ majorVersion: major || 0, minorVersion: 0 }),
  });
}

function address(c) {
  if (c.url === undefined) return null;
  return new t.NetworkAddressUrlDataType({ networkInterface: "", url: c.url });
}

function build(d) {
  const pds = (d.publishedDataSets || []).map(
    (p) =>
      new t.PublishedDataSetDataType({
        name: p.name,
        dataSetMetaData: metaData(p.metaName === undefined ? p.name : p.metaName, p.fields, p.major),
        dataSetSource: new t.PublishedDataItemsDataType({
          publishedData: (p.items || []).map(
            (i) => new t.PublishedVariableDataType({ publishedVariable: nodeId(i.ns, i.id), attributeId: 13 })
          ),
        }),
      })
  );
  const connections = (d.connections || []).map(
    (c) =>
      new t.PubSubConnectionDataType({
        name: c.name,
        enabled: c.enabled !== false,
        publisherId: publisherId(c.publisherId),
        transportProfileUri: c.profile || "http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp",
        address: address(c),
        writerGroups: (c.writerGroups || []).map(
          (g) =>
            new t.WriterGroupDataType({
              name: g.name,
              enabled: true,
              writerGroupId: g.id,
              securityMode: g.securityMode || 0,
              securityGroupId: g.securityGroupId || "",
              publishingInterval: g.interval,
              keepAliveTime: g.keepAlive || 0,
              maxNetworkMessageSize: g.maxNetworkMessageSize || 1472,
              dataSetWriters: (g.writers || []).map(
                (w) =>
                  new t.DataSetWriterDataType({
                    name: w.name,
                    enabled: true,
                    dataSetWriterId: w.id,
                    keyFrameCount: 1,
                    dataSetName: w.dataSet || "",
                  })
              ),
            })
        ),
        readerGroups: (c.readerGroups || []).map(
          (g) =>
            new t.ReaderGroupDataType({
              name: g.name,
              enabled: true,
              securityMode: g.securityMode || 0,
              securityGroupId: g.securityGroupId || "",
              maxNetworkMessageSize: g.maxNetworkMessageSize || 1472,
              dataSetReaders: (g.readers || []).map(
                (r) =>
                  new t.DataSetReaderDataType({
                    name: r.name,
                    enabled: true,
                    publisherId: publisherId(r.publisherId),
                    writerGroupId: r.writerGroupId || 0,
                    dataSetWriterId: r.writerId || 0,
                    dataSetMetaData: metaData(r.dataSet, r.fields, r.major),
                    messageReceiveTimeout: r.timeout || 0,
                    subscribedDataSet: new t.TargetVariablesDataType({
                      targetVariables: (r.targets || []).map(
                        (x) => new t.FieldTargetDataType({ targetNodeId: nodeId(x.ns, x.id), attributeId: 13 })
                      ),
                    }),
                  })
              ),
            })
        ),
      })
  );
  const config = new t.PubSubConfigurationDataType({ publishedDataSets: pds, connections, enabled: true });
  return new t.UABinaryFileDataType({
    namespaces: d.namespaces || [],
    schemaLocation: "",
    body: new Variant({ dataType: DataType.ExtensionObject, value: config }),
  });
}

const description = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const file = build(description);
const stream = new BinaryStream(file.binaryStoreSize());
file.encode(stream);
process.stdout.write(stream.buffer.toString("hex") + "\n");
