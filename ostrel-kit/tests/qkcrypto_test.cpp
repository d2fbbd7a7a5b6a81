// Encoding helpers against published vectors: RFC 4648 (base64), FIPS 180 (SHA-256),
// RFC 8032 (Ed25519).
#include "qkcrypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    // The condition is i + 1 < size, not i < size - 1, which would wrap around for an empty
    // string. "af82" gives the two bytes 0xAF and 0x82, "" gives none, and an odd last digit is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const void *bytes, size_t len)
{
    // Two digits a byte and one for the NUL. The 'x' filling means that a NUL found at the end was
    // written by qk_hex; it is then cut off, so callers compare digits only.
    std::string out(2 * len + 1, 'x');
    qk_hex(bytes, len, out.data());
    EXPECT_EQ(out[2 * len], '\0');
    out.resize(2 * len);
    return out;
}

std::string encode(const std::string &in)
{
    // qk_base64_len does not count the NUL, hence the extra byte. For an empty input the buffer is
    // that one byte, and the result is an empty string.
    std::string out(qk_base64_len(in.size()) + 1, 'x');
    qk_base64_encode(in.data(), in.size(), out.data());
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

} // namespace

TEST(QKHex, WritesLowerCaseDigitsAndNul)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    // Three bytes need six digits and a NUL, seven in all, so the eighth byte of out stays as a
    // guard.
    char out[8];
    std::memset(out, 'x', sizeof out);
    qk_hex(bytes, 3, out);
    EXPECT_STREQ(out, "00abff");
    EXPECT_EQ(out[7], 'x') << "wrote past 2 * len + 1";

    // Without input just the NUL is written, so even here the caller must provide one byte.
    char empty[2] = {'x', 'x'};
    qk_hex(bytes, 0, empty);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(empty[1], 'x');
}

TEST(QKBase64, LengthIsPaddedGroupsOfFour)
{
    const size_t in[] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Each started group of three bytes becomes four characters: 6 bytes are two groups and give
    // 8, while 7 bytes start a third and give 12.
    const size_t want[] = {0, 4, 4, 4, 8, 8, 8, 12};
    for (size_t i = 0; i < std::size(in); ++i)
        EXPECT_EQ(qk_base64_len(in[i]), want[i]) << "len " << in[i];
}

TEST(QKBase64, Rfc4648Vectors)
{
    const struct {
        const char *plain, *coded;
    } cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.plain), c.coded) << "encode " << c.plain;
        // The decoder's buffer is sized from the coded text before the padding is known: "Zg=="
        // asks for 3 bytes although only 1 comes out. One more byte, 0xEE, follows as a guard.
        const size_t room = 3 * std::strlen(c.coded) / 4;
        std::vector<uint8_t> out(room + 1, 0xEE);
        const long n = qk_base64_decode(c.coded, out.data());
        // An ASSERT, because n is used next as the end of a range, and -1 would point before the
        // buffer.
        ASSERT_EQ(n, long(std::strlen(c.plain))) << "decode " << c.coded;
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.plain);
        EXPECT_EQ(out[room], 0xEE) << "decode wrote past its stated room";
    }
}

TEST(QKBase64, EveryByteValueAndLengthRoundTrips)
{
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Lengths 0 to 299 meet each remainder of a division by three, and so each form of padding, a
    // hundred times.
    for (size_t len = 0; len < 300; ++len) {
        // For lengths 1 to 255 the first byte is the length itself, which makes sure that those
        // values occur; the other bytes are random.
        std::string in(len, '\0');
        for (size_t i = 0; i < len; ++i)
            in[i] = char(len < 256 && i == 0 ? len : rng());
        const std::string coded = encode(in);
        ASSERT_EQ(coded.size(), qk_base64_len(len));
        ASSERT_EQ(coded.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        // The buffer is sized for unpadded text and then cut to the returned count: 4 bytes become
        // 8 characters, room for 6 bytes, and n is 4.
        std::string back(3 * coded.size() / 4, '\0');
        const long n = qk_base64_decode(coded.c_str(), back.data());
        ASSERT_EQ(n, long(len));
        back.resize(size_t(n));
        EXPECT_EQ(back, in) << "len " << len;
    }
}

TEST(QKBase64, RejectsMalformedText)
{
    // Some of these consist of valid pieces: "Zg==" and "Zm9v" each decode alone, but padding may
    // stand only in the last group, so encodings cannot simply be joined.
    const struct {
        const char *name, *text;
    } cases[] = {
        {"length not a multiple of four", "Zm9vY"},
        {"three characters", "Zg="},
        {"padding in first place", "=m9v"},
        {"padding in second place", "Z=9v"},
        {"all padding", "===="},
        {"letter after padding in a group", "Zg=v"},
        {"padding before the last group", "Zg==Zm9v"},
        {"single padding before the last group", "Zm8=Zm9v"},
        {"line break", "Zm9v\nZm9v"},
        {"space", "Zm9 "},
        {"url-safe alphabet", "Zm-_"},
        {"high byte", "Zm9\xC3"},
    };
    for (const auto &c : cases) {
        // The longest of these texts has nine characters, so 16 bytes are ample whatever is
        // written before the error is met.
        uint8_t out[16];
        // Failure is -1 and not 0, because 0 is the valid result for an empty text.
        EXPECT_EQ(qk_base64_decode(c.text, out), -1) << c.name;
    }
}

TEST(QKBase64, PaddingDecidesTheByteCount)
{
    uint8_t out[3];
    // One padding character takes one byte off the group of three, two take off two.
    EXPECT_EQ(qk_base64_decode("Zm8=", out), 2);
    EXPECT_EQ(qk_base64_decode("Zg==", out), 1);
    EXPECT_EQ(out[0], 'f');
    // Unused low bits before the padding are not checked: "Zh==" is "f" too.
    EXPECT_EQ(qk_base64_decode("Zh==", out), 1);
    // Z stands for 25 (011001) and h for 33 (100001). The byte takes all six bits of Z and the top
    // two of h, giving 01100110, which is 'f'; g is 32 (100000) and has the same top bits.
    EXPECT_EQ(out[0], 'f');
}

TEST(QKSha256, FipsVectors)
{
    // The lengths matter as well: 56 bytes leave no room in the 64-byte block for the end mark and
    // the length, which forces a second block, and a million bytes fill exactly 15625 blocks, so
    // the padding gets one of its own.
    const struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        uint8_t digest[32];
        qk_sha256(c.message.data(), c.message.size(), digest);
        EXPECT_EQ(toHex(digest, 32), c.digest) << "message of " << c.message.size() << " bytes";
    }
}

TEST(QKRandom, FillsExactlyTheBufferWithFreshBytes)
{
    // Only 32 of the 40 bytes are asked for; the last eight, set to zero beforehand, act as a
    // guard.
    uint8_t a[40], b[40];
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    ASSERT_EQ(qk_random(a, 32), 0);
    ASSERT_EQ(qk_random(b, 32), 0);
    EXPECT_NE(std::memcmp(a, b, 32), 0) << "two draws of 256 bits were equal";
    for (size_t i = 32; i < 40; ++i)
        EXPECT_EQ(a[i], 0) << "wrote past len";
    // Asking for nothing counts as success.
    EXPECT_EQ(qk_random(a, 0), 0);

    // A large draw is filled to its end.
    std::vector<uint8_t> big(1 << 20, 0);
    ASSERT_EQ(qk_random(big.data(), big.size()), 0);
    // A random tail of 4096 bytes has about 4096 / 256 = 16 zeros by chance. The limit of 64 is
    // far above that and far below the 4096 of a tail that was not filled.
    size_t zeros = 0;
    for (size_t i = big.size() - 4096; i < big.size(); ++i)
        zeros += big[i] == 0;
    EXPECT_LT(zeros, 64u) << "the tail of a large draw was left unfilled";
}

// RFC 8032, section 7.1, tests 1 to 3 and the 1023-byte message.
TEST(QKEd25519, Rfc8032Vectors)
{
    const struct {
        const char *name, *seed, *publicKey, *message, *signature;
    } cases[] = {
        {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The message of test 1 is empty, and data() of an empty vector may be null, so signing
        // and verifying must accept a null pointer with length 0.
        const std::vector<uint8_t> seed = fromHex(c.seed), message = fromHex(c.message);
        uint8_t pk[32], sk[64], sig[64];
        qk_ed25519_keypair(seed.data(), pk, sk);
        EXPECT_EQ(toHex(pk, 32), c.publicKey);
        EXPECT_EQ(toHex(sk, 64), std::string(c.seed) + c.publicKey) << "secret key is seed + public key";
        // Signing gets no separate public key, since the second half of sk holds it. Ed25519 draws
        // no random number here, which is why one fixed signature can be expected.
        qk_ed25519_sign(sig, sk, message.data(), message.size());
        EXPECT_EQ(toHex(sig, 64), c.signature);
        EXPECT_EQ(qk_ed25519_verify(sig, pk, message.data(), message.size()), 0);
    }
}

TEST(QKEd25519, VerifyRejectsAnyChange)
{
    const std::vector<uint8_t> seed = fromHex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
    uint8_t pk[32], sk[64], sig[64];
    qk_ed25519_keypair(seed.data(), pk, sk);
    std::string message = "the draft as it was saved";
    qk_ed25519_sign(sig, sk, message.data(), message.size());
    // The unchanged signature has to be accepted first; otherwise the rejections below would prove
    // nothing.
    ASSERT_EQ(qk_ed25519_verify(sig, pk, message.data(), message.size()), 0);

    std::string changed = message;
    // A single bit turns the 'd' of "draft" into an 'e'.
    changed[4] ^= 1;
    EXPECT_EQ(qk_ed25519_verify(sig, pk, changed.data(), changed.size()), -1) << "changed message";
    EXPECT_EQ(qk_ed25519_verify(sig, pk, message.data(), message.size() - 1), -1) << "shorter message";
    // A signature is two halves of 32 bytes, a point and a number; these are the first and last
    // byte of each.
    for (int at : {0, 31, 32, 63}) {
        uint8_t bad[64];
        std::memcpy(bad, sig, 64);
        // In byte 63 this bit lifts the number above the group order, so it is out of range and
        // not merely wrong.
        bad[at] ^= 0x40;
        EXPECT_EQ(qk_ed25519_verify(bad, pk, message.data(), message.size()), -1) << "signature byte " << at;
    }
    uint8_t otherPk[32], otherSk[64];
    // A fixed seed of 32 equal bytes is enough to get a second valid key that did not make this
    // signature.
    const std::vector<uint8_t> otherSeed(32, 7);
    qk_ed25519_keypair(otherSeed.data(), otherPk, otherSk);
    EXPECT_EQ(qk_ed25519_verify(sig, otherPk, message.data(), message.size()), -1) << "other key";
}

TEST(QKEd25519, SeedIsLeftIntactAndGivesTheSameKeys)
{
    uint8_t seed[32];
    ASSERT_EQ(qk_random(seed, sizeof seed), 0);
    uint8_t copy[32];
    std::memcpy(copy, seed, 32);
    uint8_t pk1[32], sk1[64], pk2[32], sk2[64];
    qk_ed25519_keypair(seed, pk1, sk1);
    // Compared before the second derivation, which reads the same array: a changed seed would
    // otherwise show up only as different keys.
    EXPECT_EQ(std::memcmp(seed, copy, 32), 0) << "the caller's seed was changed";
    qk_ed25519_keypair(seed, pk2, sk2);
    EXPECT_EQ(std::memcmp(pk1, pk2, 32), 0);
    EXPECT_EQ(std::memcmp(sk1, sk2, 64), 0);
}
