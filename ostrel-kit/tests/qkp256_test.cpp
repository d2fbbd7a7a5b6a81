// The 64-bit P-256 against BearSSL's own 31-bit code, which TLS used before:
// the same bytes for every product, the same refusals, and signatures that pass
// both ways.
#include "qkp256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;
// Both names are tables of function pointers of one type, so the helpers below take the
// implementation as an argument and run the same steps on either side.
const br_ec_impl &ours = qk_ec_p256_m64;
const br_ec_impl &theirs = br_ec_p256_m31;
constexpr int P256 = BR_EC_secp256r1;

// The order comes from BearSSL's table, so expected values built on it do not lean on the code
// under test.
Bytes order()
{
    size_t len = 0;
    const unsigned char *n = theirs.order(P256, &len);
    return Bytes(n, n + len);
}

// n - k for a small k, big-endian.
Bytes orderMinus(unsigned k)
{
    Bytes r = order();
    // borrow holds what is left of k plus the carry from the byte just done. Taking 0x11 from a
    // byte 0x05 gives -12, stored as 0xf4, and leaves a borrow of 1 for the next byte up.
    unsigned borrow = k;
    for (size_t i = r.size(); i-- > 0 && borrow;) {
        const int v = int(r[i]) - int(borrow & 0xff);
        borrow >>= 8;
        r[i] = static_cast<unsigned char>(v & 0xff);
        if (v < 0)
            borrow += 1;
    }
    return r;
}

// A fixed seed gives the same stream on each run, so a failing scalar comes back when the test is
// run again.
struct Rng {
    br_hmac_drbg_context drbg;
    explicit Rng(const char *seed)
    {
        br_hmac_drbg_init(&drbg, &br_sha256_vtable, seed, std::strlen(seed));
    }
    // A scalar in [1, n - 1].
    Bytes scalar()
    {
        const Bytes n = order();
        for (;;) {
            Bytes k(32);
            br_hmac_drbg_generate(&drbg, k.data(), k.size());
            // Comparing vectors byte by byte is a numeric comparison here, because both are
            // big-endian and 32 bytes long. A draw outside the range is thrown away, not reduced;
            // n starts with ffffffff00000000, so that happens about once in 2^32 draws.
            if (k < n && k != Bytes(32, 0))
                return k;
        }
    }
};

// The result is an uncompressed point: the byte 0x04, then 32 bytes each of X and Y, 65 in all.
Bytes mulgen(const br_ec_impl &impl, const Bytes &k)
{
    Bytes r(65);
    EXPECT_EQ(impl.mulgen(r.data(), k.data(), k.size(), P256), 65u);
    return r;
}

struct Product {
    uint32_t ok;
    // Left empty on a refusal, so two refusals compare equal whatever the call left in its buffer.
    Bytes point;
    bool operator==(const Product &) const = default;
};

// g is taken by value because BearSSL writes the product over the input point; the caller's point
// stays usable for the second implementation.
Product mul(const br_ec_impl &impl, Bytes g, const Bytes &k)
{
    const uint32_t ok = impl.mul(g.data(), g.size(), k.data(), k.size(), P256);
    return {ok, ok ? g : Bytes()};
}

// Computes x*A + y*B, where a null B stands for the generator. The interface has one length for
// both points, so b must be as long as a.
Product muladd(const br_ec_impl &impl, Bytes a, const Bytes *b, const Bytes &x, const Bytes &y)
{
    const uint32_t ok = impl.muladd(a.data(), b ? b->data() : nullptr, a.size(), x.data(), x.size(),
                                    y.data(), y.size(), P256);
    return {ok, ok ? a : Bytes()};
}

std::vector<Bytes> edgeScalars()
{
    // The short entries also try scalars of a single byte. 15, 16 and 17, and the same distances
    // below n, lie on both sides of a four-bit digit's end.
    std::vector<Bytes> ks = {Bytes{1},      Bytes{2},       Bytes{3},       Bytes{15},
                             Bytes{16},     Bytes{17},      Bytes{0xff},    orderMinus(1),
                             orderMinus(2), orderMinus(15), orderMinus(16), orderMinus(17)};
    Bytes fs(32, 0xff);
    fs[0] = 0x0f; // every window but the top one full
    ks.push_back(fs);
    Bytes high(32, 0);
    // 2^255, the top bit alone, still below n because n starts with 0xff.
    high[0] = 0x80;
    ks.push_back(high);
    Bytes mid(32, 0);
    mid[15] = 1; // 2^128
    ks.push_back(mid);
    Bytes padded(33, 0); // a leading zero byte, as a longer buffer would carry
    padded[32] = 5;
    ks.push_back(padded);
    return ks;
}
} // namespace

// First in the file, so the generator's table is built here: by several threads
// at once.
TEST(P256, GeneratorTableIsBuiltOnceForThreadsThatRace)
{
    Rng rng("threads");
    const Bytes k = rng.scalar();
    // BearSSL computes the expected point, so working it out does not build our table before the
    // threads start.
    const Bytes want = mulgen(theirs, k);
    std::array<Bytes, 4> got;
    std::vector<std::thread> threads;
    // The array has its full size before any thread starts, so the references stay valid. Each
    // thread writes its own element and only reads k.
    for (Bytes &g : got)
        threads.emplace_back([&g, &k] {
            g.resize(65);
            ours.mulgen(g.data(), k.data(), k.size(), P256);
        });
    for (std::thread &t : threads)
        t.join();
    for (const Bytes &g : got)
        EXPECT_EQ(g, want);
}

TEST(P256, ProductsMatchBearSSLsOwnCode)
{
    Rng rng("products");
    std::vector<Bytes> ks = edgeScalars();
    for (int i = 0; i < 60; ++i)
        ks.push_back(rng.scalar());
    size_t glen = 0;
    const unsigned char *gen = theirs.generator(P256, &glen);
    const Bytes g(gen, gen + glen);
    {
        size_t ourLen = 0;
        const unsigned char *ourGen = ours.generator(P256, &ourLen);
        EXPECT_EQ(Bytes(ourGen, ourGen + ourLen), g);
        size_t nlen = 0;
        const unsigned char *n = ours.order(P256, &nlen);
        EXPECT_EQ(Bytes(n, n + nlen), order());
        size_t xlen = 0;
        // X starts at offset 1, after the format byte, and is 32 bytes long.
        EXPECT_EQ(ours.xoff(P256, &xlen), 1u);
        EXPECT_EQ(xlen, 32u);
    }
    for (size_t i = 0; i < ks.size(); ++i) {
        // Indices 0 to 15 are the edge scalars, 16 to 75 the random ones.
        SCOPED_TRACE(i);
        const Bytes &k = ks[i];
        const Bytes k2 = rng.scalar();
        EXPECT_EQ(mulgen(ours, k), mulgen(theirs, k));
        const Bytes p = mulgen(theirs, rng.scalar());
        const Bytes q = mulgen(theirs, rng.scalar());
        EXPECT_EQ(mul(ours, p, k), mul(theirs, p, k));
        EXPECT_EQ(mul(ours, g, k), mul(theirs, g, k));
        EXPECT_EQ(muladd(ours, p, nullptr, k, k2), muladd(theirs, p, nullptr, k, k2));
        EXPECT_EQ(muladd(ours, p, &q, k2, k), muladd(theirs, p, &q, k2, k));
        // B points at p while A is a copy of it, so writing the result over A does not disturb B.
        EXPECT_EQ(muladd(ours, p, &p, k, k2), muladd(theirs, p, &p, k, k2)); // doubling inside
    }
}

TEST(P256, RefusesWhatIsNotAPointAndProductsAtInfinity)
{
    Rng rng("refusals");
    const Bytes k = rng.scalar();
    const Bytes good = mulgen(theirs, rng.scalar());
    Bytes offCurve = good;
    // For a given X only Y and p - Y are on the curve, so changing the lowest bit of Y leaves it.
    offCurve[64] ^= 1;
    Bytes compressedPrefix = good;
    compressedPrefix[0] = 0x02;
    Bytes xTooBig = good;
    std::fill(xTooBig.begin() + 1, xTooBig.begin() + 33, 0xff);
    const Bytes zeros(65, 0);
    Bytes short64(good.begin(), good.end() - 1);
    const struct {
        const char *what;
        Bytes point;
    } bad[] = {{"off the curve", offCurve},
               {"compressed prefix", compressedPrefix},
               {"x above p", xTooBig},
               {"all zero", zeros},
               {"64 bytes", short64}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(mul(ours, b.point, k).ok, 0u);
        EXPECT_EQ(mul(theirs, b.point, k).ok, 0u);
        // muladd passes the length of A for both points; with the 65-byte good point as A, a
        // 64-byte B would be read one byte past its end.
        if (b.point.size() == 65) {
            EXPECT_EQ(muladd(ours, b.point, nullptr, k, k).ok, 0u);
            EXPECT_EQ(muladd(ours, good, &b.point, k, k).ok, 0u);
        }
        // The same scalars with a good point succeed, so the refusals above come from the point
        // alone.
        EXPECT_EQ(muladd(ours, good, nullptr, k, k).ok, 1u);
    }

    // k*A + (n - k)*A is infinity; a zero multiplier is refused too.
    const Bytes zero(32, 0);
    // n - k, byte by byte from the low end. 0x51 - 0x60 is -15, stored as 0xf1 with a borrow of 1.
    // As k lies in [1, n - 1], no borrow is left over at the top.
    Bytes minusK = order();
    {
        unsigned borrow = 0;
        for (size_t i = 32; i-- > 0;) {
            const int v = int(minusK[i]) - int(k[i]) - int(borrow);
            minusK[i] = static_cast<unsigned char>(v & 0xff);
            borrow = v < 0;
        }
    }
    EXPECT_EQ(muladd(ours, good, &good, k, minusK).ok, 0u);
    EXPECT_EQ(muladd(theirs, good, &good, k, minusK).ok, 0u);
    EXPECT_EQ(muladd(ours, good, nullptr, zero, k).ok, 0u);
    EXPECT_EQ(muladd(ours, good, nullptr, k, zero).ok, 0u);
}

TEST(P256, SignaturesPassBothWays)
{
    Rng rng("signatures");
    br_hmac_drbg_context &drbg = rng.drbg;
    unsigned char skbuf[BR_EC_KBUF_PRIV_MAX_SIZE], pkbuf[BR_EC_KBUF_PUB_MAX_SIZE];
    br_ec_private_key sk;
    br_ec_public_key pk;
    // The key structures point into skbuf and pkbuf, so the buffers must live as long as the keys.
    ASSERT_NE(br_ec_keygen(&drbg.vtable, &ours, &sk, skbuf, P256), 0u);
    ASSERT_NE(br_ec_compute_pub(&ours, &pk, pkbuf, &sk), 0u);
    unsigned char theirPub[BR_EC_KBUF_PUB_MAX_SIZE];
    br_ec_public_key theirPk;
    ASSERT_EQ(br_ec_compute_pub(&theirs, &theirPk, theirPub, &sk), pk.qlen);
    EXPECT_EQ(std::memcmp(theirPub, pkbuf, pk.qlen), 0);

    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        unsigned char hash[32];
        br_hmac_drbg_generate(&drbg, hash, sizeof hash);
        for (const br_ec_impl *signer : {&ours, &theirs}) {
            // A DER signature for P-256 takes at most 72 bytes.
            unsigned char sig[80];
            const size_t len = br_ecdsa_i31_sign_asn1(signer, &br_sha256_vtable, hash, &sk, sig);
            ASSERT_GT(len, 0u);
            EXPECT_EQ(br_ecdsa_i31_vrfy_asn1(&ours, hash, 32, &pk, sig, len), 1u);
            EXPECT_EQ(br_ecdsa_i31_vrfy_asn1(&theirs, hash, 32, &pk, sig, len), 1u);
            unsigned char other[32];
            std::memcpy(other, hash, sizeof other);
            // The hash is as long as the order, so its last bit counts in the check.
            other[31] ^= 1;
            EXPECT_EQ(br_ecdsa_i31_vrfy_asn1(&ours, other, 32, &pk, sig, len), 0u);
            // The last byte belongs to s, so this changes a number and not the DER framing. It
            // spoils sig, so it comes after the checks that need it whole.
            sig[len - 1] ^= 0x10;
            EXPECT_EQ(br_ecdsa_i31_vrfy_asn1(&ours, hash, 32, &pk, sig, len), 0u);
        }
    }
}

TEST(P256, OtherCurvesAreBearSSLs)
{
    const br_ec_impl *all = qk_ec_all();
    EXPECT_EQ(all->supported_curves, br_ec_all_m31.supported_curves);
    Rng rng("other curves");
    Bytes k(48);
    br_hmac_drbg_generate(&rng.drbg, k.data(), k.size());
    k[0] = 0x7f; // below P-384's order
    for (int curve : {BR_EC_secp384r1, BR_EC_curve25519}) {
        SCOPED_TRACE(curve);
        // Curve25519 takes the first 32 bytes of k, P-384 all 48.
        const size_t klen = curve == BR_EC_curve25519 ? 32 : 48;
        Bytes a(200), b(200);
        const size_t alen = all->mulgen(a.data(), k.data(), klen, curve);
        // Stops on different lengths, since alen is used to cut both buffers below.
        ASSERT_EQ(alen, br_ec_all_m31.mulgen(b.data(), k.data(), klen, curve));
        EXPECT_EQ(Bytes(a.begin(), a.begin() + alen), Bytes(b.begin(), b.begin() + alen));
        size_t len1 = 0, len2 = 0;
        EXPECT_EQ(all->xoff(curve, &len1), br_ec_all_m31.xoff(curve, &len2));
        EXPECT_EQ(len1, len2);
    }
    // P-256 through the combined table is the 64-bit code.
    const Bytes k256 = Rng("p256").scalar();
    Bytes r(65);
    all->mulgen(r.data(), k256.data(), k256.size(), P256);
    EXPECT_EQ(r, mulgen(theirs, k256));
}
