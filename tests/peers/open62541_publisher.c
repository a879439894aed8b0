/* Test peer: an open62541 UADP publisher over UDP. Options in peer_options.h.
 * Prints "READY" once publishing, answers stdin commands with "OK ...". */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "peer_commands.h"
#include "peer_options.h"

static volatile sig_atomic_t running = 1;
static void Stop(int sig) { (void)sig; running = 0; }

/* What the commands change: the field values and the writer group's keys. */
typedef struct {
  UA_Server *server;
  UA_NodeId group;
  const UA_NodeId *fields;
  const PeerOptions *o;
} PublisherPeer;

/* Answers one command of the test. */
static void OnCommand(const PeerCommand *c, void *context) {
  PublisherPeer *p = (PublisherPeer *)context;
  if (strcmp(c->cmd, "quit") == 0) running = 0;
  else if (strcmp(c->cmd, "set") == 0) {
    size_t i = strtoul(c->a, NULL, 0);
    if (i < p->o->fieldCount) {
      UA_Variant v;
      PeerValue(p->o->types[i], c->b, &v);
      UA_Server_writeValue(p->server, p->fields[i], v);
      UA_Variant_clear(&v);
    }
  } else if (strcmp(c->cmd, "rotate") == 0) {
    unsigned char key[128];
    size_t length = 0;
    if (PeerHex(c->b, key, sizeof key, &length) == 0 && length == p->o->keyLength) {
      UA_ByteString sk, ek, kn;
      PeerKeys(p->o, key, &sk, &ek, &kn);
      UA_Server_setWriterGroupEncryptionKeys(p->server, p->group, (UA_UInt32)strtoul(c->a, NULL, 0), sk, ek, kn);
    }
  }
  printf("OK %s\n", c->cmd);
}

int main(int argc, char **argv) {
  PeerOptions o;
  if (PeerParse(argc, argv, &o) != 0) {
    fprintf(stderr, "usage: see peer_options.h\n");
    return 2;
  }
  signal(SIGINT, Stop);
  signal(SIGTERM, Stop);
  setvbuf(stdout, NULL, _IOLBF, 0);
  UA_Server *server = PeerServer(&o);
  UA_NodeId connection, pds, group;
  if (PeerConnection(server, &o, &connection) != UA_STATUSCODE_GOOD) {
    fprintf(stderr, "connection failed\n");
    return 1;
  }
  UA_PublishedDataSetConfig pdsConfig;
  memset(&pdsConfig, 0, sizeof pdsConfig);
  pdsConfig.publishedDataSetType = UA_PUBSUB_DATASET_PUBLISHEDITEMS;
  pdsConfig.name = UA_STRING("peer dataset");
  UA_Server_addPublishedDataSet(server, &pdsConfig, &pds);

  UA_NodeId fields[PEER_MAX_FIELDS];
  for (size_t i = 0; i < o.fieldCount; ++i) {
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    char name[32];
    snprintf(name, sizeof name, "field%zu", i);
    attr.displayName = UA_LOCALIZEDTEXT("en-US", name);
    attr.dataType = o.types[i]->typeId;
    attr.valueRank = UA_VALUERANK_SCALAR;
    PeerValue(o.types[i], o.values[i][0] ? o.values[i] : "0", &attr.value);
    fields[i] = UA_NODEID_NUMERIC(1, (UA_UInt32)(1000 + i));
    UA_StatusCode rc = UA_Server_addVariableNode(server, fields[i], UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                                 UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                                 UA_QUALIFIEDNAME(1, name),
                                                 UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, NULL, NULL);
    UA_Variant_clear(&attr.value);
    if (rc != UA_STATUSCODE_GOOD) {
      fprintf(stderr, "variable %zu: %s\n", i, UA_StatusCode_name(rc));
      return 1;
    }
    UA_DataSetFieldConfig f;
    memset(&f, 0, sizeof f);
    f.dataSetFieldType = UA_PUBSUB_DATASETFIELD_VARIABLE;
    f.field.variable.fieldNameAlias = UA_STRING(name);
    f.field.variable.publishParameters.publishedVariable = fields[i];
    f.field.variable.publishParameters.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_Server_addDataSetField(server, pds, &f, NULL);
  }

  UA_WriterGroupConfig wg;
  memset(&wg, 0, sizeof wg);
  wg.name = UA_STRING("peer writer group");
  wg.publishingInterval = o.interval;
  wg.enabled = false;
  wg.writerGroupId = (UA_UInt16)o.writerGroupId;
  wg.encodingMimeType = UA_PUBSUB_ENCODING_UADP;
  wg.securityMode = o.securityMode;
  if (o.securityMode != UA_MESSAGESECURITYMODE_NONE)
    wg.securityPolicy = &UA_Server_getConfig(server)->pubSubConfig.securityPolicies[0];
  UA_UadpWriterGroupMessageDataType *wm = UA_UadpWriterGroupMessageDataType_new();
  wm->networkMessageContentMask = (UA_UadpNetworkMessageContentMask)o.nmMask;
  wm->groupVersion = o.groupVersion;
  UA_ExtensionObject_setValue(&wg.messageSettings, wm, &UA_TYPES[UA_TYPES_UADPWRITERGROUPMESSAGEDATATYPE]);
  char destinationUrl[128];
  UA_NetworkAddressUrlDataType destination;
  UA_DatagramWriterGroupTransport2DataType transport;
  PeerWriterGroupDestination(&o, &wg, destinationUrl, sizeof destinationUrl, &destination, &transport);
  UA_StatusCode rc = UA_Server_addWriterGroup(server, connection, &wg, &group);
  UA_UadpWriterGroupMessageDataType_delete(wm);
  if (rc != UA_STATUSCODE_GOOD) {
    fprintf(stderr, "writer group: %s\n", UA_StatusCode_name(rc));
    return 1;
  }
  if (o.securityMode != UA_MESSAGESECURITYMODE_NONE) {
    UA_ByteString sk, ek, kn;
    PeerKeys(&o, o.key, &sk, &ek, &kn);
    rc = UA_Server_setWriterGroupEncryptionKeys(server, group, o.token, sk, ek, kn);
    if (rc != UA_STATUSCODE_GOOD) {
      fprintf(stderr, "keys: %s\n", UA_StatusCode_name(rc));
      return 1;
    }
  }
  for (size_t w = 0; w < o.writerCount; ++w) {
    UA_DataSetWriterConfig dw;
    memset(&dw, 0, sizeof dw);
    dw.name = UA_STRING("peer writer");
    dw.dataSetWriterId = (UA_UInt16)o.writerIds[w];
    dw.keyFrameCount = 1;
    dw.dataSetFieldContentMask = (UA_DataSetFieldContentMask)o.fieldMask;
    UA_UadpDataSetWriterMessageDataType dm;
    UA_UadpDataSetWriterMessageDataType_init(&dm);
    dm.dataSetMessageContentMask = (UA_UadpDataSetMessageContentMask)o.dsmMask;
    UA_ExtensionObject_setValue(&dw.messageSettings, &dm, &UA_TYPES[UA_TYPES_UADPDATASETWRITERMESSAGEDATATYPE]);
    rc = UA_Server_addDataSetWriter(server, group, pds, &dw, NULL);
    if (rc != UA_STATUSCODE_GOOD) {
      fprintf(stderr, "writer: %s\n", UA_StatusCode_name(rc));
      return 1;
    }
  }
  UA_Server_run_startup(server);
  rc = UA_Server_setWriterGroupOperational(server, group);
  if (rc != UA_STATUSCODE_GOOD) {
    fprintf(stderr, "operational: %s\n", UA_StatusCode_name(rc));
    return 1;
  }
  printf("READY\n");

  /* Publishing on the event loop's timers alone, as an application would run it. */
  while (running && o.eventLoop) UA_Server_run_iterate(server, true);

  PeerCommandReader reader = {{0}, 0};
  PublisherPeer peer = {server, group, fields, &o};
  while (running && !o.eventLoop) {
    UA_Server_run_iterate(server, false);
    struct pollfd pfd = {0, POLLIN, 0};
    if (poll(&pfd, 1, 1) <= 0) continue;
    if (!PeerReadCommands(&reader, OnCommand, &peer)) break;
  }
  UA_Server_run_shutdown(server);
  UA_Server_delete(server);
  return 0;
}
