/* Options shared by the open62541 test peers (publisher and subscriber).
 *
 *   --address A          IPv4 address (unicast target or multicast group), default 127.0.0.1
 *   --port N             UDP port
 *   --multicast          the address is a multicast group
 *   --local-port N       publisher, unicast: its connection receives on localhost:N and its
 *                        writer group sends to address:port (never binding that port, which
 *                        a receiver on this host holds)
 *   --opc-port N         TCP port of the peer's own OPC UA server (required, any free port)
 *   --publisher-id N     numeric PublisherId, --publisher-id-type byte|uint16|uint32|uint64|string
 *   --publisher-id-string S
 *   --writer-group-id N
 *   --writer-ids 1,2     dataset writer ids (one dataset writer or reader each)
 *   --types int32,double,...   field types: boolean byte int16 uint16 int32 uint32 int64
 *                               uint64 float double string datetime
 *   --values v,v,...     initial field values (publisher)
 *   --security none|sign|encrypt   --aes 128|256   --key HEX (signing|encrypting|nonce)
 *   --token N            security token id
 *   --nm-mask N --dsm-mask N --field-mask N   message settings (publisher)
 *   --interval MS        publishing interval (publisher)
 *   --event-loop         publisher: only the server's event loop runs, waiting on its
 *                        own timers (no stdin commands; ends on SIGTERM)
 *   --fixed-layout       publisher: the UADP-Periodic-Fixed header layout (network header
 *                        without payload header, Status and SequenceNumber dataset headers);
 *                        fields as --field-mask says (open62541 1.4 sends RawData only once)
 *   --group-version N    publisher: the writer group's GroupVersion
 *   --count              subscriber: no VALUE lines; it counts the messages its first
 *                        reader takes (writes of its first field) and answers the
 *                        command "count" with "OK count N"
 *
 * Commands on stdin, one a line: "rotate TOKEN HEXKEY" (new key set), "set FIELD VALUE"
 * (publisher), "quit". Each command is answered with "OK <command>" on stdout.
 */
#ifndef PEER_OPTIONS_H
#define PEER_OPTIONS_H

#define _GNU_SOURCE 1
#include <open62541/plugin/log_stdout.h>
#include <open62541/plugin/securitypolicy_default.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <open62541/server_pubsub.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PEER_MAX_FIELDS 16
#define PEER_MAX_WRITERS 8

typedef struct {
  const char *address;
  unsigned port;
  unsigned localPort;
  int multicast;
  unsigned opcPort;
  UA_PublisherIdType publisherIdType;
  unsigned long long publisherId;
  const char *publisherIdString;
  unsigned writerGroupId;
  unsigned writerIds[PEER_MAX_WRITERS];
  size_t writerCount;
  const UA_DataType *types[PEER_MAX_FIELDS];
  char typeNames[PEER_MAX_FIELDS][16];
  size_t fieldCount;
  char values[PEER_MAX_FIELDS][64];
  UA_MessageSecurityMode securityMode;
  unsigned aes;
  unsigned char key[128];
  size_t keyLength;
  unsigned token;
  unsigned nmMask, dsmMask, fieldMask;
  double interval;
  int eventLoop;
  int fixedLayout;
  int countOnly;
  unsigned groupVersion;
} PeerOptions;

static int PeerHex(const char *text, unsigned char *out, size_t room, size_t *length) {
  size_t n = strlen(text);
  if (n % 2 != 0 || n / 2 > room) return -1;
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned v;
    if (sscanf(text + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = (unsigned char)v;
  }
  *length = n / 2;
  return 0;
}

static const UA_DataType *PeerType(const char *name) {
  static const struct { const char *name; int index; } map[] = {
      {"boolean", UA_TYPES_BOOLEAN}, {"byte", UA_TYPES_BYTE},     {"int16", UA_TYPES_INT16},
      {"uint16", UA_TYPES_UINT16},   {"int32", UA_TYPES_INT32},   {"uint32", UA_TYPES_UINT32},
      {"int64", UA_TYPES_INT64},     {"uint64", UA_TYPES_UINT64}, {"float", UA_TYPES_FLOAT},
      {"double", UA_TYPES_DOUBLE},   {"string", UA_TYPES_STRING}, {"datetime", UA_TYPES_DATETIME}};
  for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i)
    if (strcmp(map[i].name, name) == 0) return &UA_TYPES[map[i].index];
  return NULL;
}

static size_t PeerSplit(const char *list, char out[][64], size_t room) {
  size_t n = 0;
  const char *p = list;
  while (*p != 0 && n < room) {
    const char *comma = strchr(p, ',');
    size_t len = comma != NULL ? (size_t)(comma - p) : strlen(p);
    if (len > 63) len = 63;
    memcpy(out[n], p, len);
    out[n][len] = 0;
    ++n;
    if (comma == NULL) break;
    p = comma + 1;
  }
  return n;
}

static int PeerParse(int argc, char **argv, PeerOptions *o) {
  memset(o, 0, sizeof *o);
  o->address = "127.0.0.1";
  o->publisherIdType = UA_PUBLISHERIDTYPE_UINT16;
  o->securityMode = UA_MESSAGESECURITYMODE_NONE;
  o->aes = 128;
  o->token = 1;
  o->nmMask = 0x7F; /* PublisherId, GroupHeader, WriterGroupId, GroupVersion, NetworkMessageNumber, SequenceNumber, PayloadHeader */
  o->interval = 20;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : "";
#define PEER_ARG(name) (strcmp(a, name) == 0 && ++i < argc)
    if (strcmp(a, "--multicast") == 0) o->multicast = 1;
    else if (strcmp(a, "--event-loop") == 0) o->eventLoop = 1;
    else if (strcmp(a, "--count") == 0) o->countOnly = 1;
    else if (strcmp(a, "--fixed-layout") == 0) {
      o->fixedLayout = 1;
      o->nmMask = 0x3F; /* PublisherId, GroupHeader, WriterGroupId, GroupVersion, NetworkMessageNumber, SequenceNumber */
      o->dsmMask = 0x24; /* Status, SequenceNumber */
    } else if (PEER_ARG("--group-version")) o->groupVersion = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--address")) o->address = v;
    else if (PEER_ARG("--port")) o->port = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--local-port")) o->localPort = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--opc-port")) o->opcPort = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--publisher-id")) o->publisherId = strtoull(v, NULL, 0);
    else if (PEER_ARG("--publisher-id-string")) o->publisherIdString = v;
    else if (PEER_ARG("--publisher-id-type")) {
      if (strcmp(v, "byte") == 0) o->publisherIdType = UA_PUBLISHERIDTYPE_BYTE;
      else if (strcmp(v, "uint16") == 0) o->publisherIdType = UA_PUBLISHERIDTYPE_UINT16;
      else if (strcmp(v, "uint32") == 0) o->publisherIdType = UA_PUBLISHERIDTYPE_UINT32;
      else if (strcmp(v, "uint64") == 0) o->publisherIdType = UA_PUBLISHERIDTYPE_UINT64;
      else if (strcmp(v, "string") == 0) o->publisherIdType = UA_PUBLISHERIDTYPE_STRING;
      else return -1;
    } else if (PEER_ARG("--writer-group-id")) o->writerGroupId = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--writer-ids")) {
      char ids[PEER_MAX_WRITERS][64];
      o->writerCount = PeerSplit(v, ids, PEER_MAX_WRITERS);
      for (size_t k = 0; k < o->writerCount; ++k) o->writerIds[k] = (unsigned)strtoul(ids[k], NULL, 0);
    } else if (PEER_ARG("--types")) {
      char names[PEER_MAX_FIELDS][64];
      o->fieldCount = PeerSplit(v, names, PEER_MAX_FIELDS);
      for (size_t k = 0; k < o->fieldCount; ++k) {
        o->types[k] = PeerType(names[k]);
        if (o->types[k] == NULL) return -1;
        snprintf(o->typeNames[k], sizeof o->typeNames[k], "%s", names[k]);
      }
    } else if (PEER_ARG("--values")) PeerSplit(v, o->values, PEER_MAX_FIELDS);
    else if (PEER_ARG("--security")) {
      if (strcmp(v, "none") == 0) o->securityMode = UA_MESSAGESECURITYMODE_NONE;
      else if (strcmp(v, "sign") == 0) o->securityMode = UA_MESSAGESECURITYMODE_SIGN;
      else if (strcmp(v, "encrypt") == 0) o->securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
      else return -1;
    } else if (PEER_ARG("--aes")) o->aes = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--key")) {
      if (PeerHex(v, o->key, sizeof o->key, &o->keyLength) != 0) return -1;
    } else if (PEER_ARG("--token")) o->token = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--nm-mask")) o->nmMask = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--dsm-mask")) o->dsmMask = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--field-mask")) o->fieldMask = (unsigned)strtoul(v, NULL, 0);
    else if (PEER_ARG("--interval")) o->interval = strtod(v, NULL);
    else return -1;
#undef PEER_ARG
  }
  if (o->port == 0 || o->opcPort == 0 || o->writerCount == 0 || o->fieldCount == 0) return -1;
  if (o->aes != 128 && o->aes != 256) return -1;
  if (o->securityMode != UA_MESSAGESECURITYMODE_NONE && o->keyLength != 32 + o->aes / 8 + 4) return -1;
  return 0;
}

/* The stack's log goes to stderr (stdout carries the peer's own lines), warnings up. */
static void PeerLog(void *context, UA_LogLevel level, UA_LogCategory category, const char *msg, va_list args) {
  (void)context; (void)category;
  if (level < UA_LOGLEVEL_WARNING) return;
  vfprintf(stderr, msg, args);
  fputc('\n', stderr);
}
static UA_Logger peerLogger = {PeerLog, NULL, NULL};

/* The server with the PubSub security policy of the chosen key length. */
static UA_Server *PeerServer(const PeerOptions *o) {
  UA_ServerConfig sc;
  memset(&sc, 0, sizeof sc);
  sc.logging = &peerLogger;
  UA_ServerConfig_setMinimal(&sc, (UA_UInt16)o->opcPort, NULL);
  UA_Server *server = UA_Server_newWithConfig(&sc);
  UA_ServerConfig *config = UA_Server_getConfig(server);
  config->pubSubConfig.securityPolicies = (UA_PubSubSecurityPolicy *)UA_malloc(sizeof(UA_PubSubSecurityPolicy));
  config->pubSubConfig.securityPoliciesSize = 1;
  if (o->aes == 128) UA_PubSubSecurityPolicy_Aes128Ctr(config->pubSubConfig.securityPolicies, config->logging);
  else UA_PubSubSecurityPolicy_Aes256Ctr(config->pubSubConfig.securityPolicies, config->logging);
  return server;
}

static UA_StatusCode PeerConnection(UA_Server *server, const PeerOptions *o, UA_NodeId *id) {
  char url[128];
  /* "localhost": the connection receives on its own port and opens no send channel; the
   * writer group sends (see PeerWriterGroupDestination). */
  if (o->localPort != 0 && !o->multicast)
    snprintf(url, sizeof url, "opc.udp://localhost:%u/", o->localPort);
  else
    snprintf(url, sizeof url, "opc.udp://%s:%u/", o->address, o->port);
  /* A multicast group is joined and sent to on the loopback interface. */
  UA_NetworkAddressUrlDataType address = {o->multicast ? UA_STRING("127.0.0.1") : UA_STRING_NULL, UA_STRING(url)};
  UA_PubSubConnectionConfig cc;
  memset(&cc, 0, sizeof cc);
  cc.name = UA_STRING("peer connection");
  cc.transportProfileUri = UA_STRING("http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp");
  cc.enabled = true;
  UA_Variant_setScalar(&cc.address, &address, &UA_TYPES[UA_TYPES_NETWORKADDRESSURLDATATYPE]);
  cc.publisherIdType = o->publisherIdType;
  switch (o->publisherIdType) {
    case UA_PUBLISHERIDTYPE_BYTE: cc.publisherId.byte = (UA_Byte)o->publisherId; break;
    case UA_PUBLISHERIDTYPE_UINT16: cc.publisherId.uint16 = (UA_UInt16)o->publisherId; break;
    case UA_PUBLISHERIDTYPE_UINT32: cc.publisherId.uint32 = (UA_UInt32)o->publisherId; break;
    case UA_PUBLISHERIDTYPE_UINT64: cc.publisherId.uint64 = o->publisherId; break;
    case UA_PUBLISHERIDTYPE_STRING: cc.publisherId.string = UA_STRING((char *)(o->publisherIdString ? o->publisherIdString : "")); break;
  }
  return UA_Server_addPubSubConnection(server, &cc, id);
}

/* With --local-port, the writer group's own destination: address:port. */
static inline void PeerWriterGroupDestination(const PeerOptions* o, UA_WriterGroupConfig* wg, char* url, size_t size,
                                              UA_NetworkAddressUrlDataType* address,
                                              UA_DatagramWriterGroupTransport2DataType* transport) {
  if (o->localPort == 0 || o->multicast) return;
  snprintf(url, size, "opc.udp://%s:%u/", o->address, o->port);
  UA_NetworkAddressUrlDataType_init(address);
  address->url = UA_STRING(url);
  UA_DatagramWriterGroupTransport2DataType_init(transport);
  UA_ExtensionObject_setValue(&transport->address, address, &UA_TYPES[UA_TYPES_NETWORKADDRESSURLDATATYPE]);
  UA_ExtensionObject_setValue(&wg->transportSettings, transport,
                              &UA_TYPES[UA_TYPES_DATAGRAMWRITERGROUPTRANSPORT2DATATYPE]);
}

/* Parses a value text of the field's type into a variant. */
static UA_StatusCode PeerValue(const UA_DataType *type, const char *text, UA_Variant *out) {
  UA_Variant_init(out);
  union { UA_Boolean b; UA_Byte u8; UA_Int16 i16; UA_UInt16 u16; UA_Int32 i32; UA_UInt32 u32; UA_Int64 i64;
          UA_UInt64 u64; UA_Float f; UA_Double d; } v;
  memset(&v, 0, sizeof v);
  if (type == &UA_TYPES[UA_TYPES_STRING]) {
    UA_String s = UA_STRING((char *)text);
    return UA_Variant_setScalarCopy(out, &s, type);
  }
  if (type == &UA_TYPES[UA_TYPES_BOOLEAN]) v.b = strtol(text, NULL, 0) != 0;
  else if (type == &UA_TYPES[UA_TYPES_BYTE]) v.u8 = (UA_Byte)strtoul(text, NULL, 0);
  else if (type == &UA_TYPES[UA_TYPES_INT16]) v.i16 = (UA_Int16)strtol(text, NULL, 0);
  else if (type == &UA_TYPES[UA_TYPES_UINT16]) v.u16 = (UA_UInt16)strtoul(text, NULL, 0);
  else if (type == &UA_TYPES[UA_TYPES_INT32]) v.i32 = (UA_Int32)strtol(text, NULL, 0);
  else if (type == &UA_TYPES[UA_TYPES_UINT32]) v.u32 = (UA_UInt32)strtoul(text, NULL, 0);
  else if (type == &UA_TYPES[UA_TYPES_INT64] || type == &UA_TYPES[UA_TYPES_DATETIME]) v.i64 = strtoll(text, NULL, 0);
  else if (type == &UA_TYPES[UA_TYPES_UINT64]) v.u64 = strtoull(text, NULL, 0);
  else if (type == &UA_TYPES[UA_TYPES_FLOAT]) v.f = strtof(text, NULL);
  else if (type == &UA_TYPES[UA_TYPES_DOUBLE]) v.d = strtod(text, NULL);
  return UA_Variant_setScalarCopy(out, &v, type);
}

/* Prints a scalar value in the form PeerValue reads. */
static inline void PeerPrintValue(const UA_Variant *value) {
  const UA_DataType *t = value->type;
  const void *p = value->data;
  if (t == NULL || p == NULL) printf("null");
  else if (t == &UA_TYPES[UA_TYPES_BOOLEAN]) printf("%d", *(const UA_Boolean *)p ? 1 : 0);
  else if (t == &UA_TYPES[UA_TYPES_BYTE]) printf("%u", *(const UA_Byte *)p);
  else if (t == &UA_TYPES[UA_TYPES_INT16]) printf("%d", *(const UA_Int16 *)p);
  else if (t == &UA_TYPES[UA_TYPES_UINT16]) printf("%u", *(const UA_UInt16 *)p);
  else if (t == &UA_TYPES[UA_TYPES_INT32]) printf("%d", *(const UA_Int32 *)p);
  else if (t == &UA_TYPES[UA_TYPES_UINT32]) printf("%u", *(const UA_UInt32 *)p);
  else if (t == &UA_TYPES[UA_TYPES_INT64] || t == &UA_TYPES[UA_TYPES_DATETIME]) printf("%lld", (long long)*(const UA_Int64 *)p);
  else if (t == &UA_TYPES[UA_TYPES_UINT64]) printf("%llu", (unsigned long long)*(const UA_UInt64 *)p);
  else if (t == &UA_TYPES[UA_TYPES_FLOAT]) printf("%.9g", (double)*(const UA_Float *)p);
  else if (t == &UA_TYPES[UA_TYPES_DOUBLE]) printf("%.17g", *(const UA_Double *)p);
  else if (t == &UA_TYPES[UA_TYPES_STRING]) {
    const UA_String *s = (const UA_String *)p;
    printf("%.*s", (int)s->length, (const char *)s->data);
  } else printf("?");
}

/* Splits key material into signing key, encrypting key and key nonce views. */
static void PeerKeys(const PeerOptions *o, const unsigned char *key, UA_ByteString *sk, UA_ByteString *ek,
                     UA_ByteString *kn) {
  const size_t encLength = o->aes / 8;
  sk->data = (UA_Byte *)key;
  sk->length = 32;
  ek->data = (UA_Byte *)key + 32;
  ek->length = encLength;
  kn->data = (UA_Byte *)key + 32 + encLength;
  kn->length = 4;
}

#endif
