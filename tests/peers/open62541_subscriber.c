/* Test peer: an open62541 UADP subscriber over UDP. Options in peer_options.h.
 * Prints "READY" once listening and "VALUE <writer id> <field> <value>" for every
 * field value a dataset reader writes (with --count it only counts the messages taken);
 * answers stdin commands with "OK ...". The main thread waits in the server's event
 * loop on the reader group's socket and timers, as an application runs it; the
 * commands are read on a thread of their own (the library is built thread-safe). */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <unistd.h>

#include "peer_commands.h"
#include "peer_options.h"

static volatile sig_atomic_t running = 1;
static void Stop(int sig) { (void)sig; running = 0; }
static PeerOptions o;
static atomic_ulong taken;
static UA_Server *server;
static UA_NodeId group;
static pthread_t mainThread;

static void OnWrite(UA_Server *server, const UA_NodeId *sessionId, void *sessionContext, const UA_NodeId *nodeId,
                    void *nodeContext, const UA_NumericRange *range, const UA_DataValue *value) {
  (void)server; (void)sessionId; (void)sessionContext; (void)nodeContext; (void)range;
  const UA_UInt32 n = nodeId->identifier.numeric - 2000;
  if (o.countOnly) {
    if (n == 0) atomic_fetch_add(&taken, 1);
    return;
  }
  flockfile(stdout); /* one whole line between the command thread's answers */
  printf("VALUE %u %u ", o.writerIds[n / 100], n % 100);
  PeerPrintValue(&value->value);
  printf("\n");
  funlockfile(stdout);
}

/* Answers one command of the test. */
static void OnCommand(const PeerCommand *c, void *unused) {
  (void)unused;
  if (strcmp(c->cmd, "quit") == 0) running = 0;
  else if (strcmp(c->cmd, "rotate") == 0) {
    unsigned char key[128];
    size_t length = 0;
    if (PeerHex(c->b, key, sizeof key, &length) == 0 && length == o.keyLength) {
      UA_ByteString sk, ek, kn;
      PeerKeys(&o, key, &sk, &ek, &kn);
      UA_Server_setReaderGroupEncryptionKeys(server, group, (UA_UInt32)strtoul(c->a, NULL, 0), sk, ek, kn);
    }
  }
  if (strcmp(c->cmd, "count") == 0) printf("OK count %lu\n", atomic_load(&taken));
  else printf("OK %s\n", c->cmd);
}

/* Reads and answers the commands on stdin until "quit" or its end, then wakes the main
 * thread from its wait in the event loop: the signal interrupts epoll_wait, which the
 * library logs as "Timeout during poll". */
static void *ReadCommands(void *unused) {
  (void)unused;
  PeerCommandReader reader = {{0}, 0};
  while (running && PeerReadCommands(&reader, OnCommand, NULL)) {
  }
  running = 0;
  pthread_kill(mainThread, SIGTERM);
  return NULL;
}


int main(int argc, char **argv) {
  if (PeerParse(argc, argv, &o) != 0) {
    fprintf(stderr, "usage: see peer_options.h\n");
    return 2;
  }
  signal(SIGINT, Stop);
  signal(SIGTERM, Stop);
  setvbuf(stdout, NULL, _IOLBF, 0);
  server = PeerServer(&o);
  UA_NodeId connection;
  if (PeerConnection(server, &o, &connection) != UA_STATUSCODE_GOOD) {
    fprintf(stderr, "connection failed\n");
    return 1;
  }
  UA_ReaderGroupConfig rg;
  memset(&rg, 0, sizeof rg);
  rg.name = UA_STRING("peer reader group");
  rg.securityMode = o.securityMode;
  if (o.securityMode != UA_MESSAGESECURITYMODE_NONE)
    rg.securityPolicy = &UA_Server_getConfig(server)->pubSubConfig.securityPolicies[0];
  UA_StatusCode rc = UA_Server_addReaderGroup(server, connection, &rg, &group);
  if (rc != UA_STATUSCODE_GOOD) {
    fprintf(stderr, "reader group: %s\n", UA_StatusCode_name(rc));
    return 1;
  }
  if (o.securityMode != UA_MESSAGESECURITYMODE_NONE) {
    UA_ByteString sk, ek, kn;
    PeerKeys(&o, o.key, &sk, &ek, &kn);
    rc = UA_Server_setReaderGroupEncryptionKeys(server, group, o.token, sk, ek, kn);
    if (rc != UA_STATUSCODE_GOOD) {
      fprintf(stderr, "keys: %s\n", UA_StatusCode_name(rc));
      return 1;
    }
  }
  for (size_t w = 0; w < o.writerCount; ++w) {
    UA_DataSetReaderConfig rc2;
    memset(&rc2, 0, sizeof rc2);
    rc2.name = UA_STRING("peer reader");
    UA_Byte idByte = (UA_Byte)o.publisherId;
    UA_UInt16 id16 = (UA_UInt16)o.publisherId;
    UA_UInt32 id32 = (UA_UInt32)o.publisherId;
    UA_UInt64 id64 = o.publisherId;
    UA_String idString = UA_STRING((char *)(o.publisherIdString ? o.publisherIdString : ""));
    switch (o.publisherIdType) {
      case UA_PUBLISHERIDTYPE_BYTE: UA_Variant_setScalar(&rc2.publisherId, &idByte, &UA_TYPES[UA_TYPES_BYTE]); break;
      case UA_PUBLISHERIDTYPE_UINT16: UA_Variant_setScalar(&rc2.publisherId, &id16, &UA_TYPES[UA_TYPES_UINT16]); break;
      case UA_PUBLISHERIDTYPE_UINT32: UA_Variant_setScalar(&rc2.publisherId, &id32, &UA_TYPES[UA_TYPES_UINT32]); break;
      case UA_PUBLISHERIDTYPE_UINT64: UA_Variant_setScalar(&rc2.publisherId, &id64, &UA_TYPES[UA_TYPES_UINT64]); break;
      case UA_PUBLISHERIDTYPE_STRING: UA_Variant_setScalar(&rc2.publisherId, &idString, &UA_TYPES[UA_TYPES_STRING]); break;
    }
    rc2.writerGroupId = (UA_UInt16)o.writerGroupId;
    rc2.dataSetWriterId = (UA_UInt16)o.writerIds[w];
    rc2.dataSetFieldContentMask = (UA_DataSetFieldContentMask)o.fieldMask;
    UA_FieldMetaData meta[PEER_MAX_FIELDS];
    rc2.dataSetMetaData.fieldsSize = o.fieldCount;
    rc2.dataSetMetaData.fields = meta;
    UA_FieldTargetVariable targets[PEER_MAX_FIELDS];
    memset(targets, 0, sizeof targets);
    for (size_t i = 0; i < o.fieldCount; ++i) {
      UA_FieldMetaData_init(&meta[i]);
      meta[i].dataType = o.types[i]->typeId;
      meta[i].builtInType = (UA_Byte)o.types[i]->typeKind + 1;
      meta[i].name = UA_STRING(o.typeNames[i]);
      meta[i].valueRank = UA_VALUERANK_SCALAR;
      UA_VariableAttributes attr = UA_VariableAttributes_default;
      attr.displayName = UA_LOCALIZEDTEXT("en-US", o.typeNames[i]);
      attr.dataType = o.types[i]->typeId;
      attr.valueRank = UA_VALUERANK_SCALAR;
      attr.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
      PeerValue(o.types[i], "0", &attr.value);
      UA_NodeId node = UA_NODEID_NUMERIC(1, (UA_UInt32)(2000 + w * 100 + i));
      rc = UA_Server_addVariableNode(server, node, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, o.typeNames[i]),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, NULL, NULL);
      UA_Variant_clear(&attr.value);
      if (rc != UA_STATUSCODE_GOOD) {
        fprintf(stderr, "variable: %s\n", UA_StatusCode_name(rc));
        return 1;
      }
      UA_ValueCallback cb = {NULL, OnWrite};
      UA_Server_setVariableNode_valueCallback(server, node, cb);
      targets[i].targetVariable.attributeId = UA_ATTRIBUTEID_VALUE;
      targets[i].targetVariable.targetNodeId = node;
    }
    UA_NodeId reader;
    rc = UA_Server_addDataSetReader(server, group, &rc2, &reader);
    if (rc != UA_STATUSCODE_GOOD) {
      fprintf(stderr, "reader: %s\n", UA_StatusCode_name(rc));
      return 1;
    }
    rc = UA_Server_DataSetReader_createTargetVariables(server, reader, o.fieldCount, targets);
    if (rc != UA_STATUSCODE_GOOD) {
      fprintf(stderr, "targets: %s\n", UA_StatusCode_name(rc));
      return 1;
    }
  }
  UA_Server_run_startup(server);
  rc = UA_Server_setReaderGroupOperational(server, group);
  if (rc != UA_STATUSCODE_GOOD) {
    fprintf(stderr, "operational: %s\n", UA_StatusCode_name(rc));
    return 1;
  }
  /* Let the event loop open the receive socket before the test starts sending. */
  for (int i = 0; i < 20; ++i) UA_Server_run_iterate(server, false);
  printf("READY\n");

  /* The command thread takes no signal: SIGINT and SIGTERM end the main thread's wait. */
  mainThread = pthread_self();
  sigset_t stopSignals, before;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &before);
  pthread_t commands;
  const int started = pthread_create(&commands, NULL, ReadCommands, NULL);
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  if (started != 0) {
    fprintf(stderr, "command thread: %s\n", strerror(started));
    return 1;
  }
  while (running) UA_Server_run_iterate(server, true);
  UA_Server_run_shutdown(server);
  /* Ended by a signal, the command thread may still be reading: the server then stays
   * to the process's end, since a command could still reach it. */
  if (pthread_tryjoin_np(commands, NULL) == 0) UA_Server_delete(server);
  return 0;
}
