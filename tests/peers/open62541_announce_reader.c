/* Test peer: reads UADP discovery announcements, one a line in hex on stdin, and
 * prints what they hold, one line each. open62541 1.4 has no public reader of UADP
 * network messages, so the head (flags, PublisherId, security header, announcement
 * type and sequence number) is taken apart here; everything after it (the dataset
 * metadata, the connections, StatusCode, PubSubState, ...) is decoded with
 * open62541's own binary decoder, and the message must end where its last field
 * ends ("trailing N" otherwise). "quit" ends the peer. */
#include <open62541/types.h>
#include <open62541/types_generated.h>
#include <open62541/types_generated_handling.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char message[32768];

static int Hex(const char *text, size_t *length) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  if (n % 2 != 0 || n / 2 > sizeof message) return -1;
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned v;
    if (sscanf(text + 2 * i, "%2x", &v) != 1) return -1;
    message[i] = (unsigned char)v;
  }
  *length = n / 2;
  return 0;
}

/* One value of the type at *offset, decoded by open62541; *offset moves behind it. */
static int Decode(size_t length, size_t *offset, void *value, const UA_DataType *type) {
  if (*offset > length) return -1;
  UA_ByteString rest = {length - *offset, message + *offset};
  if (UA_decodeBinary(&rest, value, type, NULL) != UA_STATUSCODE_GOOD) return -1;
  *offset += UA_calcSizeBinary(value, type);
  return *offset <= length ? 0 : -1;
}

static void Text(const UA_String *s, char *out, size_t room) {
  size_t n = s->length < room - 1 ? s->length : room - 1;
  if (n) memcpy(out, s->data, n);
  out[n] = 0;
}

static void Read(size_t length) {
  size_t at = 0;
  if (length < 3 || message[0] != 0x91 || (message[1] & 0xF8) != 0x90 || message[2] != 0x08) {
    printf("not an announcement\n");
    return;
  }
  static const size_t idSizes[] = {1, 2, 4, 8};
  unsigned idType = message[1] & 7;
  at = 3;
  if (idType < 4) {
    at += idSizes[idType];
  } else if (idType == 4) {
    UA_String id;
    if (Decode(length, &at, &id, &UA_TYPES[UA_TYPES_STRING]) != 0) goto bad;
    UA_String_clear(&id);
  } else {
    goto bad;
  }
  if (at + 6 > length || message[at] != 0) goto bad; /* unsecured security header */
  at += 5;
  at += 1 + message[at]; /* nonce */
  if (at + 3 > length) goto bad;
  unsigned type = message[at], sequence = (unsigned)(message[at + 1] | message[at + 2] << 8);
  at += 3;
  if (type == 2) {
    UA_UInt16 writer;
    UA_DataSetMetaDataType meta;
    UA_StatusCode status;
    if (Decode(length, &at, &writer, &UA_TYPES[UA_TYPES_UINT16]) != 0) goto bad;
    if (Decode(length, &at, &meta, &UA_TYPES[UA_TYPES_DATASETMETADATATYPE]) != 0) goto bad;
    if (Decode(length, &at, &status, &UA_TYPES[UA_TYPES_STATUSCODE]) != 0) {
      UA_DataSetMetaDataType_clear(&meta);
      goto bad;
    }
    char name[64], field[64] = "";
    Text(&meta.name, name, sizeof name);
    if (meta.fieldsSize > 0) Text(&meta.fields[meta.fieldsSize - 1].name, field, sizeof field);
    printf("metadata seq=%u writer=%u name=%s fields=%zu last=%s:%u major=%u status=0x%08x", sequence, writer, name,
           meta.fieldsSize, field, meta.fieldsSize > 0 ? (unsigned)meta.fields[meta.fieldsSize - 1].builtInType : 0,
           (unsigned)meta.configurationVersion.majorVersion, (unsigned)status);
    UA_DataSetMetaDataType_clear(&meta);
  } else if (type == 4) {
    UA_Int32 count; /* the array's elements are decoded one by one */
    if (Decode(length, &at, &count, &UA_TYPES[UA_TYPES_INT32]) != 0 || count < 0) goto bad;
    printf("connection seq=%u count=%d", sequence, count);
    for (UA_Int32 i = 0; i < count; ++i) {
      UA_PubSubConnectionDataType c;
      if (Decode(length, &at, &c, &UA_TYPES[UA_TYPES_PUBSUBCONNECTIONDATATYPE]) != 0) goto bad;
      char name[64], url[128] = "";
      Text(&c.name, name, sizeof name);
      if (c.address.encoding == UA_EXTENSIONOBJECT_DECODED &&
          c.address.content.decoded.type == &UA_TYPES[UA_TYPES_NETWORKADDRESSURLDATATYPE])
        Text(&((UA_NetworkAddressUrlDataType *)c.address.content.decoded.data)->url, url, sizeof url);
      printf(" name=%s url=%s properties=%zu writergroups=%zu readergroups=%zu", name, url,
             c.connectionPropertiesSize, c.writerGroupsSize, c.readerGroupsSize);
      for (size_t g = 0; g < c.writerGroupsSize; ++g)
        printf(" group=%u:%zu", c.writerGroups[g].writerGroupId, c.writerGroups[g].dataSetWritersSize);
      UA_PubSubConnectionDataType_clear(&c);
    }
  } else if (type == 5) {
    UA_UInt16 info;
    UA_Boolean cyclic;
    UA_PubSubState state;
    if (Decode(length, &at, &info, &UA_TYPES[UA_TYPES_UINT16]) != 0 ||
        Decode(length, &at, &cyclic, &UA_TYPES[UA_TYPES_BOOLEAN]) != 0 ||
        Decode(length, &at, &state, &UA_TYPES[UA_TYPES_PUBSUBSTATE]) != 0)
      goto bad;
    printf("status seq=%u info=%u cyclic=%d state=%d", sequence, info, cyclic, (int)state);
  } else {
    printf("type %u\n", type);
    return;
  }
  if (at != length) printf(" trailing %zu", length - at);
  printf("\n");
  return;
bad:
  printf("\nbad message\n");
}

int main(void) {
  static char line[2 * sizeof message + 16];
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("READY\n");
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (strncmp(line, "quit", 4) == 0) break;
    size_t length = 0;
    if (Hex(line, &length) != 0) {
      printf("bad hex\n");
      continue;
    }
    Read(length);
  }
  return 0;
}
