#pragma once
// Elliptic-curve arithmetic for TLS in BearSSL's own interface: NIST P-256 in
// 64-bit limbs, every other curve by BearSSL's code. The P-256 key exchange and
// the server's signature on it run on every new connection, and BearSSL as
// packaged has only its 31-bit P-256, several times slower on a 64-bit machine.
//
// The P-256 code is constant time in the scalars (no branch or memory address
// depends on them), checks every point it is given (on the curve, coordinates
// below p) and reports the point at infinity as an error, as BearSSL's contract
// for these hooks asks. It keeps no state but a table of multiples of the
// generator, built once on first use (thread safe) and read only after that.
#include <bearssl.h>

// P-256 alone (curve 23).
extern const br_ec_impl qk_ec_p256_m64;

// P-256 as above and the curves BearSSL's default implementation knows for the
// rest: what an SSL engine and an X.509 checker are given.
const br_ec_impl *qk_ec_all();
