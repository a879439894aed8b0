// Endpoint URLs as the clients take them and as log lines show them.
#pragma once
#include <cstdint>

// What is wrong with an endpoint URL of the own client, in words, into why (false:
// nothing, the URL is usable). The own client speaks "opc.tcp://host:port[/path]"
// only: the host a name of letters, digits, '-', '.' and '_' (at most 255 of them), an
// IPv4 address or an IPv6 address in brackets, the port one to five digits of
// 1..65535, and no user name or password in front of the host (they have parameters of
// their own; an '@' in the path is none).
bool EndpointUrlFault(const char* url, uint32_t length, char* why, uint32_t whySize);

// The URL as a log line may show it: its user part, what stands between "//" (or the
// start) and the last '@' before the path (a user name and password), is left out as
// "***", control bytes show as '?', and a text longer than size - 1 characters keeps
// its first whole characters and ends in "[cut]".
void EndpointUrlForLog(const char* url, uint32_t length, char* out, uint32_t size);
