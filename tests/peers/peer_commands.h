/* The commands a test sends a peer on its stdin, one a line: a word and up to two
 * arguments ("set 1 42", "rotate 5 HEX", "count", "quit"). Shared by the publisher
 * and the subscriber peer. */
#ifndef PEER_COMMANDS_H
#define PEER_COMMANDS_H

#include <stddef.h>

typedef struct {
  char cmd[16];
  char a[256];
  char b[256];
} PeerCommand;

/* The part of stdin read so far that is not yet a whole line. */
typedef struct {
  char line[512];
  size_t used;
} PeerCommandReader;

/* Reads what stdin holds (one read, which waits for input) and hands each whole line
 * to handle with context, in order. 0 when stdin is closed or failed (the test is
 * done), 1 otherwise. */
int PeerReadCommands(PeerCommandReader *reader, void (*handle)(const PeerCommand *command, void *context),
                     void *context);

#endif
