/* Benchmark peer: an open62541 client doing the own client's benchmark reads on a
 * server: single reads one after the other, then reads of 100 values per request,
 * each for a given time. Prints one JSON line
 * {"readsPerSecond":..,"valuesPerSecond":..,"cpuUsPerRead":..} (process CPU time per
 * single read).
 *   open62541_read_bench <endpoint url> <namespace uri> [seconds per part] */
#define _GNU_SOURCE 1
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double Seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Quiet(void *context, UA_LogLevel level, UA_LogCategory category, const char *msg, va_list args) {
  (void)context; (void)level; (void)category; (void)msg; (void)args;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: open62541_read_bench <url> <namespace uri> [seconds]\n");
    return 2;
  }
  const double seconds = argc > 3 ? atof(argv[3]) : 2.0;
  static UA_Logger quiet = {Quiet, NULL, NULL};
  UA_ClientConfig config;
  memset(&config, 0, sizeof config);
  config.logging = &quiet;
  UA_ClientConfig_setDefault(&config);
  UA_Client *client = UA_Client_newWithConfig(&config);
  if (UA_Client_connect(client, argv[1]) != UA_STATUSCODE_GOOD) {
    fprintf(stderr, "connect failed\n");
    return 1;
  }
  UA_Variant v;
  UA_Variant_init(&v);
  UA_UInt16 ns = 0xFFFF;
  if (UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), &v) ==
          UA_STATUSCODE_GOOD &&
      v.type == &UA_TYPES[UA_TYPES_STRING]) {
    UA_String uri = UA_STRING(argv[2]);
    for (size_t i = 0; i < v.arrayLength; ++i)
      if (UA_String_equal(&((UA_String *)v.data)[i], &uri)) ns = (UA_UInt16)i;
  }
  UA_Variant_clear(&v);
  if (ns == 0xFFFF) {
    fprintf(stderr, "namespace not found\n");
    return 1;
  }

  double reads = 0;
  const double t0 = Seconds(CLOCK_MONOTONIC), c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  while (Seconds(CLOCK_MONOTONIC) - t0 < seconds) {
    UA_Client_readValueAttribute(client, UA_NODEID_STRING(ns, "Scalar.Int32"), &v);
    UA_Variant_clear(&v);
    ++reads;
  }
  const double elapsed = Seconds(CLOCK_MONOTONIC) - t0, cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;

  static const char *names[] = {"Scalar.Boolean", "Scalar.SByte",  "Scalar.Byte",   "Scalar.Int16",
                                "Scalar.UInt16",  "Scalar.Int32",  "Scalar.UInt32", "Scalar.Int64",
                                "Scalar.UInt64",  "Scalar.Float",  "Scalar.Double"};
  UA_ReadValueId ids[100];
  for (int i = 0; i < 100; ++i) {
    UA_ReadValueId_init(&ids[i]);
    ids[i].nodeId = UA_NODEID_STRING(ns, (char *)names[i % 11]);
    ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
  }
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.nodesToRead = ids;
  request.nodesToReadSize = 100;
  double values = 0;
  const double t1 = Seconds(CLOCK_MONOTONIC);
  while (Seconds(CLOCK_MONOTONIC) - t1 < seconds) {
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    values += (double)response.resultsSize;
    UA_ReadResponse_clear(&response);
  }
  const double elapsed1 = Seconds(CLOCK_MONOTONIC) - t1;
  UA_Client_disconnect(client);
  UA_Client_delete(client);
  printf("{\"readsPerSecond\":%f,\"valuesPerSecond\":%f,\"cpuUsPerRead\":%f}\n", reads / elapsed, values / elapsed1,
         reads > 0 ? cpu * 1e6 / reads : 0.0);
  return 0;
}
