/* Test peer: an open62541 OPC UA server for the own client, on 127.0.0.1 only.
 *
 *   open62541_server [--port N] [--user NAME --password TEXT]
 *
 * Port 0 (the default) takes a free port. The address space in namespace
 * "urn:dodezoded:test" mirrors the node-opcua test server where the two overlap:
 * writable scalars (s=Scalar.<Type>), arrays (s=Array.<Type>), an Int32 array of
 * 40,000 elements (s=Array.Large, 0 to 39,999: an answer larger than 64 KB), a 2x3 matrix
 * (s=Matrix.Int32), a counter that counts every 100 ms (s=Dynamic.Counter) and the
 * method s=Methods.Add(Int32 a, Double b) -> (Double sum, String "sum=<sum>").
 * Anonymous and user-name logins (user name tokens over policy None, unencrypted).
 *
 * Prints "LISTENING <port>" and "NAMESPACES <uri> ..." once it accepts connections;
 * ends on SIGTERM or when its stdin closes. */
#define _GNU_SOURCE 1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t running = 1;
static void Stop(int sig) { (void)sig; running = 0; }
static UA_UInt16 ns;

/* stdout carries the lines the test reads: the library's messages go to stderr. */
static void LogToStderr(void *context, UA_LogLevel level, UA_LogCategory category, const char *msg, va_list args) {
  (void)context; (void)category;
  if (level < UA_LOGLEVEL_WARNING) return;
  vfprintf(stderr, msg, args);
  fputc('\n', stderr);
}

/* A free loopback port (the kernel's choice; released again for the server). */
static unsigned FreePort(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  unsigned port = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr *)&a, &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

static void AddVariable(UA_Server *server, UA_NodeId parent, const char *id, const UA_Variant *value,
                        const UA_NodeId *dataType) {
  UA_VariableAttributes attr = UA_VariableAttributes_default;
  attr.displayName = UA_LOCALIZEDTEXT("", (char *)id);
  attr.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
  attr.userAccessLevel = attr.accessLevel;
  attr.dataType = *dataType;
  attr.value = *value;
  UA_UInt32 length = (UA_UInt32)value->arrayLength;
  if (UA_Variant_isScalar(value)) {
    attr.valueRank = UA_VALUERANK_SCALAR;
  } else if (value->arrayDimensionsSize != 0) {
    attr.valueRank = (UA_Int32)value->arrayDimensionsSize;
    attr.arrayDimensions = value->arrayDimensions;
    attr.arrayDimensionsSize = value->arrayDimensionsSize;
  } else {
    attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
    attr.arrayDimensions = &length;
    attr.arrayDimensionsSize = 1;
  }
  UA_StatusCode rc = UA_Server_addVariableNode(server, UA_NODEID_STRING(ns, (char *)id), parent,
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(ns, (char *)id),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, NULL, NULL);
  if (rc != UA_STATUSCODE_GOOD) fprintf(stderr, "add %s: %s\n", id, UA_StatusCode_name(rc));
}

static void Scalar(UA_Server *server, UA_NodeId folder, const char *id, const void *v, const UA_DataType *type) {
  UA_Variant value;
  UA_Variant_setScalar(&value, (void *)v, type);
  AddVariable(server, folder, id, &value, &type->typeId);
}

static void Array(UA_Server *server, UA_NodeId folder, const char *id, const void *v, size_t n, const UA_DataType *type) {
  UA_Variant value;
  UA_Variant_setArray(&value, (void *)v, n, type);
  AddVariable(server, folder, id, &value, &type->typeId);
}

static UA_StatusCode Add(UA_Server *server, const UA_NodeId *sessionId, void *sessionContext, const UA_NodeId *methodId,
                         void *methodContext, const UA_NodeId *objectId, void *objectContext, size_t inputSize,
                         const UA_Variant *input, size_t outputSize, UA_Variant *output) {
  (void)server; (void)sessionId; (void)sessionContext; (void)methodId; (void)methodContext; (void)objectId;
  (void)objectContext;
  if (inputSize != 2 || outputSize != 2 || !UA_Variant_hasScalarType(&input[0], &UA_TYPES[UA_TYPES_INT32]) ||
      !UA_Variant_hasScalarType(&input[1], &UA_TYPES[UA_TYPES_DOUBLE]))
    return UA_STATUSCODE_BADINVALIDARGUMENT;
  UA_Double sum = *(UA_Int32 *)input[0].data + *(UA_Double *)input[1].data;
  char text[64];
  snprintf(text, sizeof text, "sum=%g", sum);
  UA_String s = UA_STRING(text);
  UA_Variant_setScalarCopy(&output[0], &sum, &UA_TYPES[UA_TYPES_DOUBLE]);
  UA_Variant_setScalarCopy(&output[1], &s, &UA_TYPES[UA_TYPES_STRING]);
  return UA_STATUSCODE_GOOD;
}

static void Argument(UA_Argument *a, const char *name, UA_UInt32 type) {
  UA_Argument_init(a);
  a->name = UA_STRING((char *)name);
  a->dataType = UA_TYPES[type].typeId;
  a->valueRank = UA_VALUERANK_SCALAR;
}

static void AddressSpace(UA_Server *server) {
  UA_ObjectAttributes oa = UA_ObjectAttributes_default;
  oa.displayName = UA_LOCALIZEDTEXT("", "Test");
  UA_NodeId folder = UA_NODEID_STRING(ns, "Test");
  UA_Server_addObjectNode(server, folder, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                          UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(ns, "Test"),
                          UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), oa, NULL, NULL);

  UA_Boolean b = true;
  UA_SByte sb = -12;
  UA_Byte by = 200;
  UA_Int16 i16 = -1234;
  UA_UInt16 u16 = 54321;
  UA_Int32 i32 = -123456789, seven = 7;
  UA_UInt32 u32 = 3456789012u;
  UA_Int64 i64 = -123;
  UA_UInt64 u64 = 0x100000002ull;
  UA_Float f = 1.5f;
  UA_Double d = 3.25;
  UA_String s = UA_STRING("Hello Morlane");
  UA_DateTime dt = (UA_DateTime)(1704164645678LL + 11644473600000LL) * 10000; /* 2024-01-02T03:04:05.678Z */
  UA_Guid g = {0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  UA_Byte bytes[] = {1, 2, 3, 4, 5};
  UA_ByteString bs = {sizeof bytes, bytes};
  UA_UInt32 zero = 0;
  Scalar(server, folder, "Scalar.Boolean", &b, &UA_TYPES[UA_TYPES_BOOLEAN]);
  Scalar(server, folder, "Scalar.SByte", &sb, &UA_TYPES[UA_TYPES_SBYTE]);
  Scalar(server, folder, "Scalar.Byte", &by, &UA_TYPES[UA_TYPES_BYTE]);
  Scalar(server, folder, "Scalar.Int16", &i16, &UA_TYPES[UA_TYPES_INT16]);
  Scalar(server, folder, "Scalar.UInt16", &u16, &UA_TYPES[UA_TYPES_UINT16]);
  Scalar(server, folder, "Scalar.Int32", &i32, &UA_TYPES[UA_TYPES_INT32]);
  Scalar(server, folder, "Scalar.UInt32", &u32, &UA_TYPES[UA_TYPES_UINT32]);
  Scalar(server, folder, "Scalar.Int64", &i64, &UA_TYPES[UA_TYPES_INT64]);
  Scalar(server, folder, "Scalar.UInt64", &u64, &UA_TYPES[UA_TYPES_UINT64]);
  Scalar(server, folder, "Scalar.Float", &f, &UA_TYPES[UA_TYPES_FLOAT]);
  Scalar(server, folder, "Scalar.Double", &d, &UA_TYPES[UA_TYPES_DOUBLE]);
  Scalar(server, folder, "Scalar.String", &s, &UA_TYPES[UA_TYPES_STRING]);
  Scalar(server, folder, "Scalar.DateTime", &dt, &UA_TYPES[UA_TYPES_DATETIME]);
  Scalar(server, folder, "Scalar.Guid", &g, &UA_TYPES[UA_TYPES_GUID]);
  Scalar(server, folder, "Scalar.ByteString", &bs, &UA_TYPES[UA_TYPES_BYTESTRING]);
  Scalar(server, folder, "Dynamic.Counter", &zero, &UA_TYPES[UA_TYPES_UINT32]);
  {
    UA_Variant v;
    UA_Variant_setScalar(&v, &seven, &UA_TYPES[UA_TYPES_INT32]);
    UA_NodeId any = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE);
    AddVariable(server, folder, "Scalar.Variant", &v, &any);
  }

  UA_Boolean ab[] = {true, false, true};
  UA_Int16 a16[] = {-1, 2, -3};
  UA_Int32 a32[] = {10, -20, 30, -40, 50};
  UA_Double ad[] = {1.5, 2.5, -3.5};
  UA_String as[] = {UA_STRING("alpha"), UA_STRING("beta"), UA_STRING("gamma")};
  Array(server, folder, "Array.Boolean", ab, 3, &UA_TYPES[UA_TYPES_BOOLEAN]);
  Array(server, folder, "Array.Int16", a16, 3, &UA_TYPES[UA_TYPES_INT16]);
  Array(server, folder, "Array.Int32", a32, 5, &UA_TYPES[UA_TYPES_INT32]);
  Array(server, folder, "Array.Double", ad, 3, &UA_TYPES[UA_TYPES_DOUBLE]);
  Array(server, folder, "Array.String", as, 3, &UA_TYPES[UA_TYPES_STRING]);
  {
    static UA_Int32 large[40000];
    for (UA_Int32 i = 0; i < 40000; ++i) large[i] = i;
    Array(server, folder, "Array.Large", large, 40000, &UA_TYPES[UA_TYPES_INT32]);
  }
  {
    UA_Int32 m[] = {1, 2, 3, 4, 5, 6};
    UA_UInt32 dims[] = {2, 3};
    UA_Variant v;
    UA_Variant_setArray(&v, m, 6, &UA_TYPES[UA_TYPES_INT32]);
    v.arrayDimensions = dims;
    v.arrayDimensionsSize = 2;
    AddVariable(server, folder, "Matrix.Int32", &v, &UA_TYPES[UA_TYPES_INT32].typeId);
  }

  UA_NodeId methods = UA_NODEID_STRING(ns, "Methods");
  oa.displayName = UA_LOCALIZEDTEXT("", "Methods");
  UA_Server_addObjectNode(server, methods, folder, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                          UA_QUALIFIEDNAME(ns, "Methods"), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), oa, NULL, NULL);
  UA_Argument in[2], out[2];
  Argument(&in[0], "a", UA_TYPES_INT32);
  Argument(&in[1], "b", UA_TYPES_DOUBLE);
  Argument(&out[0], "sum", UA_TYPES_DOUBLE);
  Argument(&out[1], "text", UA_TYPES_STRING);
  UA_MethodAttributes ma = UA_MethodAttributes_default;
  ma.displayName = UA_LOCALIZEDTEXT("", "Add");
  ma.executable = true;
  ma.userExecutable = true;
  UA_Server_addMethodNode(server, UA_NODEID_STRING(ns, "Methods.Add"), methods,
                          UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), UA_QUALIFIEDNAME(ns, "Add"), ma, Add, 2, in, 2,
                          out, NULL, NULL);
}

static void PrintNamespaces(UA_Server *server) {
  UA_Variant v;
  UA_Variant_init(&v);
  printf("NAMESPACES");
  if (UA_Server_readValue(server, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), &v) == UA_STATUSCODE_GOOD &&
      v.type == &UA_TYPES[UA_TYPES_STRING]) {
    const UA_String *uris = (const UA_String *)v.data;
    for (size_t i = 0; i < v.arrayLength; ++i) printf(" %.*s", (int)uris[i].length, (const char *)uris[i].data);
  }
  printf("\n");
  UA_Variant_clear(&v);
}

/* Dynamic.Counter counts every 100 ms. */
static void CountUp(UA_Server *server, void *data) {
  UA_UInt32 *counter = (UA_UInt32 *)data;
  ++*counter;
  UA_Variant v;
  UA_Variant_setScalar(&v, counter, &UA_TYPES[UA_TYPES_UINT32]);
  UA_Server_writeValue(server, UA_NODEID_STRING(ns, "Dynamic.Counter"), v);
}

/* A server with the test address space on the port, not yet started. */
static UA_Server *NewServer(unsigned port, const char *user, const char *password) {
  static UA_ServerConfig configData;
  UA_ServerConfig *config = &configData;
  memset(config, 0, sizeof *config);
  static UA_Logger logger = {LogToStderr, NULL, NULL};
  config->logging = &logger;
  UA_ServerConfig_setMinimal(config, (UA_UInt16)port, NULL);
  char url[64];
  snprintf(url, sizeof url, "opc.tcp://127.0.0.1:%u", port);
  UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
  config->serverUrls = UA_String_new();
  *config->serverUrls = UA_STRING_ALLOC(url);
  config->serverUrlsSize = 1;
  config->allowNonePolicyPassword = true;
  UA_UsernamePasswordLogin login = {UA_STRING((char *)user), UA_STRING((char *)password)};
  config->accessControl.clear(&config->accessControl);
  UA_AccessControl_default(config, true, NULL, 1, &login);

  UA_Server *server = UA_Server_newWithConfig(config);
  if (server == NULL) return NULL;
  ns = UA_Server_addNamespace(server, "urn:dodezoded:test");
  AddressSpace(server);
  return server;
}

int main(int argc, char **argv) {
  unsigned port = 0;
  const char *user = "operator", *password = "op-secret";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) port = (unsigned)atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--user") == 0) user = argv[i + 1];
    else if (strcmp(argv[i], "--password") == 0) password = argv[i + 1];
  }
  signal(SIGINT, Stop);
  signal(SIGTERM, Stop);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* A port of our own choice may be taken by another process before the server binds it
   * (the kernel hands the same range out for outgoing connections): then another one. */
  const int ownChoice = port == 0;
  UA_Server *server = NULL;
  for (int attempt = 1; server == NULL; ++attempt) {
    if (ownChoice) port = FreePort();
    server = NewServer(port, user, password);
    if (server == NULL) return 1;
    if (UA_Server_run_startup(server) == UA_STATUSCODE_GOOD) break;
    UA_Server_delete(server);
    server = NULL;
    if (!ownChoice || attempt == 10) {
      fprintf(stderr, "startup failed\n");
      return 1;
    }
    fprintf(stderr, "port %u was taken before the server bound it; trying another\n", port);
  }
  PrintNamespaces(server); /* before LISTENING: the test reads both once it sees that */
  printf("LISTENING %u\n", port);

  UA_UInt32 counter = 0;
  UA_Server_addRepeatedCallback(server, CountUp, &counter, 100, NULL);
  while (running) {
    /* Waits in the library's event loop until a request or the counter is due, so an
     * answer leaves as soon as its request is in (a fixed sleep here held every answer
     * back to the next turn of the loop); the timer bounds how late a closed stdin is
     * seen. */
    UA_Server_run_iterate(server, true);
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) break; /* the test ended */
    }
  }
  UA_Server_run_shutdown(server);
  UA_Server_delete(server);
  return 0;
}
