/* Test peer: decodes OPC UA JSON values with open62541's own JSON decoder. Each stdin
 * line is "<TypeName> <json text>" (TypeName one of open62541's built-in type names,
 * such as Boolean, Int64, DateTime, DataValue or Variant); the answer is one line,
 * "OK <value>" or "ERR <status name>". Values are printed so that a test can compare
 * them with what it put in: integers in decimal, reals with 17 digits, DateTime as its
 * tick count, texts as they are; a Variant as "<TypeName>:<value>" (arrays as
 * "<TypeName>[a,b,...]"), a DataValue as "status=<hex> <variant>". "quit" ends it. */
#include <open62541/types.h>
#include <open62541/types_generated.h>
#include <open62541/types_generated_handling.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char line[65536];

static const UA_DataType *TypeByName(const char *name) {
  for (size_t i = 0; i < UA_TYPES_COUNT; ++i)
    if (strcmp(UA_TYPES[i].typeName, name) == 0) return &UA_TYPES[i];
  return NULL;
}

static void PrintScalar(const void *p, const UA_DataType *type) {
  switch (type->typeKind) {
    case UA_DATATYPEKIND_BOOLEAN: printf("%s", *(const UA_Boolean *)p ? "true" : "false"); return;
    case UA_DATATYPEKIND_SBYTE: printf("%d", *(const UA_SByte *)p); return;
    case UA_DATATYPEKIND_BYTE: printf("%u", *(const UA_Byte *)p); return;
    case UA_DATATYPEKIND_INT16: printf("%d", *(const UA_Int16 *)p); return;
    case UA_DATATYPEKIND_UINT16: printf("%u", *(const UA_UInt16 *)p); return;
    case UA_DATATYPEKIND_INT32: printf("%d", *(const UA_Int32 *)p); return;
    case UA_DATATYPEKIND_UINT32:
    case UA_DATATYPEKIND_STATUSCODE: printf("%u", *(const UA_UInt32 *)p); return;
    case UA_DATATYPEKIND_INT64:
    case UA_DATATYPEKIND_DATETIME: printf("%lld", (long long)*(const UA_Int64 *)p); return;
    case UA_DATATYPEKIND_UINT64: printf("%llu", (unsigned long long)*(const UA_UInt64 *)p); return;
    case UA_DATATYPEKIND_FLOAT: printf("%.9g", *(const UA_Float *)p); return;
    case UA_DATATYPEKIND_DOUBLE: printf("%.17g", *(const UA_Double *)p); return;
    case UA_DATATYPEKIND_STRING: {
      const UA_String *s = (const UA_String *)p;
      printf("%.*s", (int)s->length, (const char *)s->data);
      return;
    }
    default: {
      UA_String out = UA_STRING_NULL;
      UA_print(p, type, &out);
      for (size_t i = 0; i < out.length; ++i)
        if (out.data[i] == '\n') out.data[i] = ' ';
      printf("%.*s", (int)out.length, (const char *)out.data);
      UA_String_clear(&out);
    }
  }
}

static void PrintVariant(const UA_Variant *v) {
  if (v->type == NULL) {
    printf("empty");
    return;
  }
  printf("%s", v->type->typeName);
  if (UA_Variant_isScalar(v)) {
    printf(":");
    PrintScalar(v->data, v->type);
    return;
  }
  printf("[");
  for (size_t i = 0; i < v->arrayLength; ++i) {
    if (i > 0) printf(",");
    PrintScalar((const char *)v->data + i * v->type->memSize, v->type);
  }
  printf("]");
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (fgets(line, sizeof line, stdin) != NULL) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (strcmp(line, "quit") == 0) break;
    char *json = strchr(line, ' ');
    if (json == NULL) {
      printf("ERR no value\n");
      continue;
    }
    *json++ = 0;
    const UA_DataType *type = TypeByName(line);
    if (type == NULL) {
      printf("ERR unknown type %s\n", line);
      continue;
    }
    void *value = UA_new(type);
    UA_ByteString src = {strlen(json), (UA_Byte *)json};
    const UA_StatusCode r = UA_decodeJson(&src, value, type, NULL);
    if (r != UA_STATUSCODE_GOOD) {
      printf("ERR %s\n", UA_StatusCode_name(r));
    } else if (type == &UA_TYPES[UA_TYPES_VARIANT]) {
      printf("OK ");
      PrintVariant((const UA_Variant *)value);
      printf("\n");
    } else if (type == &UA_TYPES[UA_TYPES_DATAVALUE]) {
      const UA_DataValue *dv = (const UA_DataValue *)value;
      printf("OK status=%08X ", dv->hasStatus ? dv->status : 0u);
      PrintVariant(&dv->value);
      printf("\n");
    } else {
      printf("OK ");
      PrintScalar(value, type);
      printf("\n");
    }
    UA_delete(value, type);
  }
  return 0;
}
