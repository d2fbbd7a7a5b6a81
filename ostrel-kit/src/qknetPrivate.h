#pragma once
// Inside the connection layer, shared with its tests only.
#include <bearssl.h>
#include <netdb.h>

// Tries the addresses of a resolver list, IPv4 ones first and then the others, each pass
// in list order, each connect bounded by timeout_ms. Answers the first connected socket
// (blocking again, time-outs set), or -1 with the last error number in *lastErr.
int qk_net_connect_addresses(const addrinfo *list, int timeout_ms, int *lastErr);

struct qk_conn;
// A plain connection over a socket that is already connected (a socket pair in tests and
// fuzzing); the record owns the socket from here on.
qk_conn *qk_conn_from_socket(int fd);

// The chain's ECDSA check: BearSSL's own verification, with the outcome of each passed
// (curve, key, hash, signature) remembered, so that the certificates a server presents on
// every connection are checked once. Only a byte-for-byte equal tuple is answered from
// memory; anything else is verified in full.
uint32_t qk_net_ecdsa_vrfy(const br_ec_impl *impl, const void *hash, size_t hash_len,
                           const br_ec_public_key *pk, const void *sig, size_t sig_len);
