/* Benchmark peer: an open62541 client doing the own client's benchmark reads on a
 * server, one request in flight: single reads (Scalar.Boolean) or reads of 100 values
 * (the scalars of every numeric type in turn), for a given time. The requests are
 * the own client's: MaxAge 0, TimestampsToReturn Neither, one ReadValueId per value
 * {NodeId, Value attribute}. Prints one JSON line
 * {"requestsPerSecond":..,"valuesPerSecond":..,"cpuUsPerRequest":..,"userUsPerRequest":..,
 * "systemUsPerRequest":..,"waitsPerRequest":..}, the CPU time being the whole process's over the measured
 * requests (and its parts in user space and in the kernel) and the times it slept for an
 * answer (voluntary context switches) per request.
 *   open62541_read_bench <endpoint url> <namespace uri> <seconds> <single|list> [cpu]
 * With cpu the process runs on that processor only. */
#define _GNU_SOURCE 1
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double Seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* User and system CPU seconds of the process so far, and its voluntary context switches. */
static void Usage(double *user, double *system, double *waits) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  *user = (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6;
  *system = (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6;
  *waits = (double)u.ru_nvcsw;
}

static void Quiet(void *context, UA_LogLevel level, UA_LogCategory category, const char *msg, va_list args) {
  (void)context; (void)level; (void)category; (void)msg; (void)args;
}

int main(int argc, char **argv) {
  if (argc < 5 || (strcmp(argv[4], "single") != 0 && strcmp(argv[4], "list") != 0)) {
    fprintf(stderr, "usage: open62541_read_bench <url> <namespace uri> <seconds> <single|list> [cpu]\n");
    return 2;
  }
  const double seconds = atof(argv[3]);
  const int list = strcmp(argv[4], "list") == 0;
  if (argc > 5) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(atoi(argv[5]), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      fprintf(stderr, "cannot run on processor %s\n", argv[5]);
      return 1;
    }
  }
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

  static const char *names[] = {"Scalar.Boolean", "Scalar.SByte",  "Scalar.Byte",   "Scalar.Int16",
                                "Scalar.UInt16",  "Scalar.Int32",  "Scalar.UInt32", "Scalar.Int64",
                                "Scalar.UInt64",  "Scalar.Float",  "Scalar.Double"};
  UA_ReadValueId ids[100];
  const size_t count = list ? 100 : 1;
  for (size_t i = 0; i < count; ++i) {
    UA_ReadValueId_init(&ids[i]);
    ids[i].nodeId = UA_NODEID_STRING(ns, (char *)names[i % 11]);
    ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
  }
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.maxAge = 0;
  request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
  request.nodesToRead = ids;
  request.nodesToReadSize = count;

  /* Settled first; then the clock is read once every 64 requests, not per request. */
  for (int i = 0; i < 200; ++i) {
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    UA_ReadResponse_clear(&response);
  }
  double requests = 0, values = 0, u0, s0, w0, u1, s1, w1;
  Usage(&u0, &s0, &w0);
  const double t0 = Seconds(CLOCK_MONOTONIC), c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 64; ++i) {
      UA_ReadResponse response = UA_Client_Service_read(client, request);
      values += (double)response.resultsSize;
      UA_ReadResponse_clear(&response);
    }
    requests += 64;
    elapsed = Seconds(CLOCK_MONOTONIC) - t0;
  }
  const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
  Usage(&u1, &s1, &w1);
  UA_Client_disconnect(client);
  UA_Client_delete(client);
  printf("{\"requestsPerSecond\":%f,\"valuesPerSecond\":%f,\"cpuUsPerRequest\":%f,\"userUsPerRequest\":%f,"
         "\"systemUsPerRequest\":%f,\"waitsPerRequest\":%f}\n",
         requests / elapsed, values / elapsed, cpu * 1e6 / requests, (u1 - u0) * 1e6 / requests,
         (s1 - s0) * 1e6 / requests, (w1 - w0) / requests);
  return 0;
}
