#include "qkp256.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Field elements are four 64-bit limbs, least significant first, in Montgomery
// form (a stands for a * 2^256 mod p) and always fully reduced below p. Points
// are projective (X : Y : Z) with x = X / Z and y = Y / Z; the point at
// infinity is (0 : 1 : 0). Additions use the complete formulas of Renes,
// Costello and Batina for a = -3 (2016), which hold for every pair of points,
// infinity and equal points included, so no input takes a path of its own; runs
// of doublings go through Jacobian coordinates (see Jac below).

namespace {
using u64 = uint64_t;
using u128 = unsigned __int128;

struct Fe {
    u64 v[4];
};

struct Pt {
    Fe x, y, z;
};

constexpr int kCurve = BR_EC_secp256r1;

constexpr Fe kP{{0xffffffffffffffffULL, 0x00000000ffffffffULL, 0, 0xffffffff00000001ULL}};
// 2^512 mod p: multiplying by it enters Montgomery form.
constexpr Fe kR2{
    {0x0000000000000003ULL, 0xfffffffbffffffffULL, 0xfffffffffffffffeULL, 0x00000004fffffffdULL}};
// 1 and the curve's b, in Montgomery form.
constexpr Fe kOne{
    {0x0000000000000001ULL, 0xffffffff00000000ULL, 0xffffffffffffffffULL, 0x00000000fffffffeULL}};
constexpr Fe kB{
    {0xd89cdf6229c4bddfULL, 0xacf005cd78843090ULL, 0xe5a220abf7212ed6ULL, 0xdc30061d04874834ULL}};
// p - 2, the exponent that inverts.
constexpr Fe kPMinus2{{0xfffffffffffffffdULL, 0x00000000ffffffffULL, 0, 0xffffffff00000001ULL}};
// The generator in Montgomery form.
constexpr Fe kGx{
    {0x79e730d418a9143cULL, 0x75ba95fc5fedb601ULL, 0x79fb732b77622510ULL, 0x18905f76a53755c6ULL}};
constexpr Fe kGy{
    {0xddf25357ce95560aULL, 0x8b4ab8e4ba19e45cULL, 0xd2e88688dd21f325ULL, 0x8571ff1825885d85ULL}};

const unsigned char kGenerator[65] = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5,
    0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4,
    0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a,
    0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33,
    0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
const unsigned char kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                  0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// All ones when bit is 1, zero when it is 0.
inline u64 maskOf(u64 bit)
{
    return u64{0} - bit;
}

// Add and subtract with carry. The x86 intrinsics keep the carry in the flags;
// the u128 form elsewhere is correct but slower.
#if defined(__x86_64__)
inline u64 adc(u64 a, u64 b, unsigned char &carry)
{
    unsigned long long r;
    carry = _addcarry_u64(carry, a, b, &r);
    return r;
}

inline u64 sbb(u64 a, u64 b, unsigned char &borrow)
{
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a, b, &r);
    return r;
}
#else
inline u64 adc(u64 a, u64 b, unsigned char &carry)
{
    const u128 t = u128{a} + b + carry;
    carry = static_cast<unsigned char>(t >> 64);
    return static_cast<u64>(t);
}

inline u64 sbb(u64 a, u64 b, unsigned char &borrow)
{
    const u128 t = u128{a} - b - borrow;
    borrow = static_cast<unsigned char>((t >> 64) & 1);
    return static_cast<u64>(t);
}
#endif

// a * b + t + carry, the high word left in carry (it cannot overflow 128 bits).
inline u64 mac(u64 a, u64 b, u64 t, u64 &carry)
{
    const u128 r = u128{a} * b + t + carry;
    carry = static_cast<u64>(r >> 64);
    return static_cast<u64>(r);
}

// The value (top:s3:s2:s1:s0), known to be below 2p, reduced below p.
inline Fe subPIfAbove(u64 s0, u64 s1, u64 s2, u64 s3, u64 top)
{
    unsigned char b = 0;
    const u64 d0 = sbb(s0, kP.v[0], b);
    const u64 d1 = sbb(s1, kP.v[1], b);
    const u64 d2 = sbb(s2, kP.v[2], b);
    const u64 d3 = sbb(s3, kP.v[3], b);
    sbb(top, 0, b);
    const u64 keep = maskOf(b);
    return Fe{{(s0 & keep) | (d0 & ~keep), (s1 & keep) | (d1 & ~keep), (s2 & keep) | (d2 & ~keep),
               (s3 & keep) | (d3 & ~keep)}};
}

inline Fe add(const Fe &a, const Fe &b)
{
    unsigned char c = 0;
    const u64 s0 = adc(a.v[0], b.v[0], c);
    const u64 s1 = adc(a.v[1], b.v[1], c);
    const u64 s2 = adc(a.v[2], b.v[2], c);
    const u64 s3 = adc(a.v[3], b.v[3], c);
    return subPIfAbove(s0, s1, s2, s3, c);
}

inline Fe sub(const Fe &a, const Fe &b)
{
    unsigned char br = 0;
    const u64 d0 = sbb(a.v[0], b.v[0], br);
    const u64 d1 = sbb(a.v[1], b.v[1], br);
    const u64 d2 = sbb(a.v[2], b.v[2], br);
    const u64 d3 = sbb(a.v[3], b.v[3], br);
    const u64 m = maskOf(br);
    unsigned char c = 0;
    const u64 r0 = adc(d0, kP.v[0] & m, c);
    const u64 r1 = adc(d1, kP.v[1] & m, c);
    const u64 r2 = adc(d2, kP.v[2] & m, c);
    const u64 r3 = adc(d3, kP.v[3] & m, c);
    return Fe{{r0, r1, r2, r3}};
}

inline Fe twice(const Fe &a)
{
    return add(a, a);
}

inline Fe thrice(const Fe &a)
{
    return add(add(a, a), a);
}

// One word of the Montgomery product: (t4:t3:t2:t1:t0) += a * bi, then the low
// word is cleared by adding a multiple of p and the value shifted down a word.
// The multiple is the low word itself: -1/p is 1 modulo 2^64 for this p.
inline void mulStep(const Fe &a, u64 bi, u64 &t0, u64 &t1, u64 &t2, u64 &t3, u64 &t4)
{
    u64 c = 0;
    t0 = mac(a.v[0], bi, t0, c);
    t1 = mac(a.v[1], bi, t1, c);
    t2 = mac(a.v[2], bi, t2, c);
    t3 = mac(a.v[3], bi, t3, c);
    unsigned char k = 0;
    t4 = adc(t4, c, k);
    const u64 t5 = k;
    const u64 m = t0;
    c = 0;
    mac(m, kP.v[0], t0, c);
    t0 = mac(m, kP.v[1], t1, c);
    t1 = t2 + c; // p's third word is zero
    c = t1 < c;
    t2 = mac(m, kP.v[3], t3, c);
    k = 0;
    t3 = adc(t4, c, k);
    t4 = t5 + k;
}

// Montgomery product a * b / 2^256 mod p.
inline Fe mul(const Fe &a, const Fe &b)
{
    u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    mulStep(a, b.v[0], t0, t1, t2, t3, t4);
    mulStep(a, b.v[1], t0, t1, t2, t3, t4);
    mulStep(a, b.v[2], t0, t1, t2, t3, t4);
    mulStep(a, b.v[3], t0, t1, t2, t3, t4);
    return subPIfAbove(t0, t1, t2, t3, t4);
}

// One word of Montgomery reduction: (t3:t2:t1:t0) + t0 * p, shifted down a word (the new
// top word is what carries out).
inline void reduceStep(u64 &t0, u64 &t1, u64 &t2, u64 &t3)
{
    const u64 m = t0;
    u64 c = m; // the high word of m * (2^64 - 1) + m
    t0 = mac(m, kP.v[1], t1, c);
    t1 = t2 + c; // p's third word is zero
    c = t1 < c;
    t2 = mac(m, kP.v[3], t3, c);
    t3 = c;
}

// a^2 / 2^256 mod p: the products of distinct words once, doubled, then the squares.
inline Fe sqr(const Fe &a)
{
    u64 c = 0;
    u64 r1 = mac(a.v[0], a.v[1], 0, c);
    u64 r2 = mac(a.v[0], a.v[2], 0, c);
    u64 r3 = mac(a.v[0], a.v[3], 0, c);
    u64 r4 = c;
    c = 0;
    r3 = mac(a.v[1], a.v[2], r3, c);
    r4 = mac(a.v[1], a.v[3], r4, c);
    u64 r5 = c;
    c = 0;
    r5 = mac(a.v[2], a.v[3], r5, c);
    u64 r6 = c;
    u64 r7 = r6 >> 63;
    r6 = (r6 << 1) | (r5 >> 63);
    r5 = (r5 << 1) | (r4 >> 63);
    r4 = (r4 << 1) | (r3 >> 63);
    r3 = (r3 << 1) | (r2 >> 63);
    r2 = (r2 << 1) | (r1 >> 63);
    r1 <<= 1;
    u64 h0 = 0, h1 = 0, h2 = 0, h3 = 0;
    u64 r0 = mac(a.v[0], a.v[0], 0, h0);
    const u64 l1 = mac(a.v[1], a.v[1], 0, h1);
    const u64 l2 = mac(a.v[2], a.v[2], 0, h2);
    const u64 l3 = mac(a.v[3], a.v[3], 0, h3);
    unsigned char k = 0;
    r1 = adc(r1, h0, k);
    r2 = adc(r2, l1, k);
    r3 = adc(r3, h1, k);
    r4 = adc(r4, l2, k);
    r5 = adc(r5, h2, k);
    r6 = adc(r6, l3, k);
    r7 = adc(r7, h3, k);
    reduceStep(r0, r1, r2, r3);
    reduceStep(r0, r1, r2, r3);
    reduceStep(r0, r1, r2, r3);
    reduceStep(r0, r1, r2, r3);
    k = 0;
    r0 = adc(r0, r4, k);
    r1 = adc(r1, r5, k);
    r2 = adc(r2, r6, k);
    r3 = adc(r3, r7, k);
    return subPIfAbove(r0, r1, r2, r3, k);
}

// a^(p-2) = 1/a (0 for 0). The exponent is public, so its bits may steer the
// loop.
Fe invert(const Fe &a)
{
    Fe r = kOne;
    for (int i = 255; i >= 0; --i) {
        r = sqr(r);
        if ((kPMinus2.v[i / 64] >> (i % 64)) & 1)
            r = mul(r, a);
    }
    return r;
}

inline u64 isZero(const Fe &a)
{
    const u64 o = a.v[0] | a.v[1] | a.v[2] | a.v[3];
    return ((o | (u64{0} - o)) >> 63) ^ 1;
}

inline u64 isEqual(const Fe &a, const Fe &b)
{
    Fe x;
    for (int i = 0; i < 4; ++i)
        x.v[i] = a.v[i] ^ b.v[i];
    return isZero(x);
}

// 32 big-endian bytes as limbs (not reduced).
Fe fromBytes(const unsigned char *b)
{
    Fe r;
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int k = 0; k < 8; ++k)
            w = (w << 8) | b[(3 - i) * 8 + k];
        r.v[i] = w;
    }
    return r;
}

void toBytes(unsigned char *out, const Fe &a)
{
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k)
            out[(3 - i) * 8 + k] = static_cast<unsigned char>(a.v[i] >> (56 - 8 * k));
}

// 1 when the limbs stand for a number below p.
u64 isBelowP(const Fe &a)
{
    unsigned char borrow = 0;
    for (int i = 0; i < 4; ++i)
        sbb(a.v[i], kP.v[i], borrow);
    return borrow;
}

constexpr Pt kInfinity{{{0, 0, 0, 0}}, kOne, {{0, 0, 0, 0}}};

Pt pointAdd(const Pt &p, const Pt &q)
{
    const Fe xx = mul(p.x, q.x);
    const Fe yy = mul(p.y, q.y);
    const Fe zz = mul(p.z, q.z);
    const Fe xyPairs = sub(mul(add(p.x, p.y), add(q.x, q.y)), add(xx, yy));
    const Fe yzPairs = sub(mul(add(p.y, p.z), add(q.y, q.z)), add(yy, zz));
    const Fe xzPairs = sub(mul(add(p.x, p.z), add(q.x, q.z)), add(xx, zz));
    const Fe bzz3 = thrice(sub(xzPairs, mul(kB, zz)));
    const Fe yyMinus = sub(yy, bzz3);
    const Fe yyPlus = add(yy, bzz3);
    const Fe zz3 = thrice(zz);
    const Fe bxz3 = thrice(sub(mul(kB, xzPairs), add(zz3, xx)));
    const Fe xx3MinusZz3 = sub(thrice(xx), zz3);
    return Pt{sub(mul(yyPlus, xyPairs), mul(yzPairs, bxz3)),
              add(mul(yyPlus, yyMinus), mul(xx3MinusZz3, bxz3)),
              add(mul(yyMinus, yzPairs), mul(xyPairs, xx3MinusZz3))};
}

// Doublings in a row are cheaper in Jacobian coordinates (x = X / Z^2, y = Y / Z^3):
// 3 products and 5 squares against the complete formulas' 13 products. No point of
// this curve has y = 0, so the only special input is infinity: it enters as (0, 0, 0),
// stays so, and leaves as (0 : 1 : 0) again.
struct Jac {
    Fe x, y, z;
};

inline Jac toJacobian(const Pt &p)
{
    return Jac{mul(p.x, p.z), mul(p.y, sqr(p.z)), p.z};
}

inline Pt fromJacobian(const Jac &j)
{
    Pt r{mul(j.x, j.z), j.y, mul(sqr(j.z), j.z)};
    const u64 m = maskOf(isZero(r.z));
    for (int i = 0; i < 4; ++i)
        r.y.v[i] = (r.y.v[i] & ~m) | (kOne.v[i] & m);
    return r;
}

Jac jacobianDouble(const Jac &p)
{
    const Fe delta = sqr(p.z);
    const Fe gamma = sqr(p.y);
    const Fe beta4 = twice(twice(mul(p.x, gamma)));
    const Fe alpha = thrice(mul(sub(p.x, delta), add(p.x, delta)));
    const Fe x3 = sub(sqr(alpha), twice(beta4));
    const Fe z3 = sub(sub(sqr(add(p.y, p.z)), gamma), delta);
    const Fe y3 = sub(mul(alpha, sub(beta4, x3)), twice(twice(twice(sqr(gamma)))));
    return Jac{x3, y3, z3};
}

// 16 * p.
Pt timesSixteen(const Pt &p)
{
    return fromJacobian(
        jacobianDouble(jacobianDouble(jacobianDouble(jacobianDouble(toJacobian(p))))));
}

// table[index], read without letting the index choose the memory touched.
Pt lookup(const Pt *table, unsigned count, u64 index)
{
    Pt r{};
    for (unsigned i = 0; i < count; ++i) {
        const u64 d = u64{i} ^ index;
        const u64 m = maskOf((d - 1) >> 63);
        const u64 *src = &table[i].x.v[0];
        u64 *dst = &r.x.v[0];
        for (int k = 0; k < 12; ++k)
            dst[k] |= src[k] & m;
    }
    return r;
}

// A scalar as four limbs: the last 32 bytes of a big-endian integer (longer
// ones carry only leading zeros when they are below the order, as the callers
// promise).
Fe scalarOf(const unsigned char *x, size_t xlen)
{
    unsigned char b[32] = {};
    if (xlen > 32) {
        x += xlen - 32;
        xlen = 32;
    }
    std::memcpy(b + 32 - xlen, x, xlen);
    return fromBytes(b);
}

inline u64 nibble(const Fe &k, int w)
{
    return (k.v[w / 16] >> ((w % 16) * 4)) & 15;
}

// k * p by fixed 4-bit windows from the top: 252 doublings and 64 additions
// whatever k is.
Pt scalarMul(const Pt &p, const Fe &k)
{
    Pt table[16];
    table[0] = kInfinity;
    table[1] = p;
    for (int i = 2; i < 16; ++i)
        table[i] = pointAdd(table[i - 1], p); // the complete formulas also double
    Pt q = lookup(table, 16, nibble(k, 63));
    for (int w = 62; w >= 0; --w) {
        q = pointAdd(timesSixteen(q), lookup(table, 16, nibble(k, w)));
    }
    return q;
}

// genTable[w][i] = i * 16^w * G: a multiple of the generator is 64 additions,
// no doubling.
struct GenTable {
    Pt t[64][16];
};

const GenTable &genTable()
{
    static const GenTable *const table = [] {
        auto *g = new GenTable;
        Pt base{kGx, kGy, kOne};
        for (int w = 0; w < 64; ++w) {
            g->t[w][0] = kInfinity;
            g->t[w][1] = base;
            for (int i = 2; i < 16; ++i)
                g->t[w][i] = pointAdd(g->t[w][i - 1], base);
            base = pointAdd(g->t[w][15], base);
        }
        return g;
    }();
    return *table;
}

Pt generatorMul(const Fe &k)
{
    const GenTable &g = genTable();
    Pt q = lookup(g.t[0], 16, nibble(k, 0));
    for (int w = 1; w < 64; ++w)
        q = pointAdd(q, lookup(g.t[w], 16, nibble(k, w)));
    return q;
}

// Reads an uncompressed point; 1 when it is one of the curve (coordinates below
// p, the curve's equation holds), 0 otherwise. Every point of P-256 but
// infinity is in the group the generator spans, so nothing more is to be
// checked.
u64 decodePoint(Pt *out, const unsigned char *b, size_t len)
{
    if (len != 65)
        return 0;
    const Fe x = fromBytes(b + 1);
    const Fe y = fromBytes(b + 33);
    u64 ok = isBelowP(x) & isBelowP(y) & isZero(Fe{{u64{b[0]} ^ 4, 0, 0, 0}});
    out->x = mul(x, kR2);
    out->y = mul(y, kR2);
    out->z = kOne;
    // y^2 = x^3 - 3x + b
    const Fe rhs = add(sub(mul(sqr(out->x), out->x), thrice(out->x)), kB);
    ok &= isEqual(sqr(out->y), rhs);
    return ok;
}

// Writes the affine point; 1 when it is not infinity (which has no encoding), 0
// otherwise.
u64 encodePoint(unsigned char *out, const Pt &p)
{
    const Fe zInv = invert(p.z);
    const Fe one{{1, 0, 0, 0}};
    out[0] = 0x04;
    toBytes(out + 1, mul(mul(p.x, zInv), one));
    toBytes(out + 33, mul(mul(p.y, zInv), one));
    return isZero(p.z) ^ 1;
}

const unsigned char *p256Generator(int, size_t *len)
{
    *len = sizeof kGenerator;
    return kGenerator;
}

const unsigned char *p256Order(int, size_t *len)
{
    *len = sizeof kOrder;
    return kOrder;
}

size_t p256Xoff(int, size_t *len)
{
    *len = 32;
    return 1;
}

uint32_t p256Mul(unsigned char *g, size_t glen, const unsigned char *x, size_t xlen, int)
{
    Pt p;
    if (glen != 65)
        return 0;
    const u64 ok = decodePoint(&p, g, glen);
    const u64 encoded = encodePoint(g, scalarMul(p, scalarOf(x, xlen)));
    return static_cast<uint32_t>(ok & encoded);
}

size_t p256Mulgen(unsigned char *r, const unsigned char *x, size_t xlen, int)
{
    encodePoint(r, generatorMul(scalarOf(x, xlen)));
    return 65;
}

uint32_t p256Muladd(unsigned char *a, const unsigned char *b, size_t len, const unsigned char *x,
                    size_t xlen, const unsigned char *y, size_t ylen, int)
{
    if (len != 65)
        return 0;
    Pt pa;
    Pt pb;
    u64 ok = decodePoint(&pa, a, len);
    if (b)
        ok &= decodePoint(&pb, b, len);
    const Fe kx = scalarOf(x, xlen);
    const Fe ky = scalarOf(y, ylen);
    ok &= (isZero(kx) | isZero(ky)) ^ 1;
    const Pt sum = pointAdd(scalarMul(pa, kx), b ? scalarMul(pb, ky) : generatorMul(ky));
    ok &= encodePoint(a, sum);
    return static_cast<uint32_t>(ok);
}

const unsigned char *allGenerator(int curve, size_t *len)
{
    return curve == kCurve ? p256Generator(curve, len) : br_ec_all_m31.generator(curve, len);
}

const unsigned char *allOrder(int curve, size_t *len)
{
    return curve == kCurve ? p256Order(curve, len) : br_ec_all_m31.order(curve, len);
}

size_t allXoff(int curve, size_t *len)
{
    return curve == kCurve ? p256Xoff(curve, len) : br_ec_all_m31.xoff(curve, len);
}

uint32_t allMul(unsigned char *g, size_t glen, const unsigned char *x, size_t xlen, int curve)
{
    return curve == kCurve ? p256Mul(g, glen, x, xlen, curve)
                           : br_ec_all_m31.mul(g, glen, x, xlen, curve);
}

size_t allMulgen(unsigned char *r, const unsigned char *x, size_t xlen, int curve)
{
    return curve == kCurve ? p256Mulgen(r, x, xlen, curve)
                           : br_ec_all_m31.mulgen(r, x, xlen, curve);
}

uint32_t allMuladd(unsigned char *a, const unsigned char *b, size_t len, const unsigned char *x,
                   size_t xlen, const unsigned char *y, size_t ylen, int curve)
{
    return curve == kCurve ? p256Muladd(a, b, len, x, xlen, y, ylen, curve)
                           : br_ec_all_m31.muladd(a, b, len, x, xlen, y, ylen, curve);
}

// The curves of BearSSL's default implementation.
constexpr uint32_t kAllCurves = (uint32_t{1} << BR_EC_secp256r1) | (uint32_t{1} << BR_EC_secp384r1)
    | (uint32_t{1} << BR_EC_secp521r1) | (uint32_t{1} << BR_EC_curve25519);
const br_ec_impl kAll = {kAllCurves, allGenerator, allOrder, allXoff, allMul, allMulgen, allMuladd};
} // namespace

const br_ec_impl qk_ec_p256_m64 = {
    uint32_t{1} << kCurve, p256Generator, p256Order, p256Xoff, p256Mul, p256Mulgen, p256Muladd};

const br_ec_impl *qk_ec_all()
{
    return &kAll;
}
