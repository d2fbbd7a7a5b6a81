#pragma once
// One TCP connection, optionally wrapped in TLS (BearSSL), with per-read and per-write
// time-outs, and the process-wide table of trust anchors that every TLS server
// certificate is checked against. Knows nothing of HTTP.
//
// Results are integers (a count or 0 for success, -1 for failure). The reason for a
// failure is a short lower-case text without a final stop: in the caller's buffer for
// the functions that take one, else in the connection record (qk_conn_error).
#include <cstddef>

struct qk_conn; // opaque; created by qk_conn_open, freed by qk_conn_close

// Appends the certificates of a PEM file to the trust-anchor table. Answers the number of
// anchors now in the table (at least 1), or -1 with "cannot open %s: %s" or
// "no certificates read from %s" in err. Call at start-up, before TLS connections open.
int qk_net_load_anchors(const char *pem_path, char *err, size_t errlen);

// Resolves host, connects (IPv4 addresses first, then the others; each connect bounded by
// timeout_ms), and for tls runs the whole handshake against the anchors with host as the
// server name. Answers the connection, or null with the reason in err (nothing is left
// open). timeout_ms also becomes the read and write time-out (0: none).
qk_conn *qk_conn_open(const char *host, int port, int tls, int timeout_ms, char *err,
                      size_t errlen);

// Hands all len bytes to the connection (on TLS they may be held back until the flush).
// 0, or -1 with the connection's text set.
int qk_conn_write(qk_conn *c, const void *buf, size_t len);
// Sends what TLS holds back; 0, or -1. A plain connection has nothing to flush.
int qk_conn_flush(qk_conn *c);
// Reads 1 to len bytes; 0 when the peer ended the connection in order; -1 on failure
// ("timed out" when a single receive exceeded the time-out).
int qk_conn_read(qk_conn *c, void *buf, size_t len);
// 1 when a read would not block: bytes are waiting (in the socket, or decrypted and held
// by TLS) or the peer has ended or reset the connection; 0 when the connection is quiet.
// A connection that is not quiet between two answers must not serve another request.
int qk_conn_readable(qk_conn *c);
// Changes the read and write time-out of each single receive or send (0: none).
void qk_conn_set_timeout(qk_conn *c, int timeout_ms);
// The connection's last error text, or "unknown error" when nothing failed.
const char *qk_conn_error(qk_conn *c);
// Shuts the socket down in both directions so that a read or write blocked in another
// thread returns at once. Frees nothing; the record must still be closed. Null is ignored.
void qk_conn_abort(qk_conn *c);
// Sends a TLS close notification (bounded by half a second), closes the socket and frees
// the record. Null is ignored; a record must not be closed twice.
void qk_conn_close(qk_conn *c);
