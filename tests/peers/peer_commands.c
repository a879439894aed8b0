/*
 * Reads stdin into a buffer kept between calls and hands each whole line, split into a word and
 * two arguments, to the handler.
 */
#include "peer_commands.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int PeerReadCommands(PeerCommandReader *reader, void (*handle)(const PeerCommand *command, void *context),
                     void *context) {
  char *line = reader->line;
  /* One byte always stays free for the terminating zero. */
  ssize_t n = read(0, line + reader->used, sizeof reader->line - 1 - reader->used);
  if (n <= 0) return 0; /* stdin closed: the test is done */
  reader->used += (size_t)n;
  line[reader->used] = 0;
  char *nl;
  while ((nl = strchr(line, '\n')) != NULL) {
    *nl = 0;
    PeerCommand command = {{0}, {0}, {0}};
    sscanf(line, "%15s %255s %255s", command.cmd, command.a, command.b);
    handle(&command, context);
    reader->used -= (size_t)(nl + 1 - line);
    /* Moves the unread rest, with its zero, to the front. */
    memmove(line, nl + 1, reader->used + 1);
  }
  return 1;
}
