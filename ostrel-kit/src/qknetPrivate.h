#pragma once
// Inside the connection layer, shared with its tests only.
#include <netdb.h>

// Tries the addresses of a resolver list, IPv4 ones first and then the others, each pass
// in list order, each connect bounded by timeout_ms. Answers the first connected socket
// (blocking again, time-outs set), or -1 with the last error number in *lastErr.
int qk_net_connect_addresses(const addrinfo *list, int timeout_ms, int *lastErr);

struct qk_conn;
// A plain connection over a socket that is already connected (a socket pair in tests and
// fuzzing); the record owns the socket from here on.
qk_conn *qk_conn_from_socket(int fd);
