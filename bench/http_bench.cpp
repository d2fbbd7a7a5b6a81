// The kit's HTTP client against libcurl (one reused easy handle), side by side in one run,
// both talking to the same nginx started here on loopback ports:
//   - keep-alive GETs of a 1 KiB file (requests per second);
//   - 20 MiB of newline-delimited JSON read line by line: QKStream::readLine against a curl
//     write callback that splits the received bytes into lines; both hand each line over
//     as a QString decoded from UTF-8, so both do the same work per line;
//   - a new TLS connection plus one GET (full handshake each time: curl's session cache is
//     off and its connections are not reused; the kit closes its idle connection after
//     each request), once against RSA-2048 certificates (the main figure) and once against
//     ECDSA P-256 ones;
//   - the P-256 work of one such connection without the network (a key exchange and the
//     check of the server's signature on it) in the kit's 64-bit code against BearSSL's
//     31-bit code, which TLS used before.
// Each benchmark alternates the two clients in short rounds (the first of a round changes
// every time), so that both meet the same load: on a machine shared with other work, a
// whole run of one client and then a whole run of the other measured the load of the
// moment more than the clients. A round is short next to the swings of such load and long
// enough to keep each client's caches warm.
// After the runs a table gives each ratio from the wall-clock time of all rounds.
#include "bench_setup.h"
#include "QKHTTP.h"
#include "QKStream.h"
#include "nginxfixture.h"
#include "qkp256.h"
#include "testsupport.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

NginxFixture *nginx = nullptr;   // RSA certificates
NginxFixture *ecNginx = nullptr; // ECDSA P-256 certificates
std::map<std::string, double> secondsPerOp; // wall time per operation, by benchmark
constexpr int getsPerRound = 25;
constexpr int tlsPerRound = 10;
qint64 ndjsonBytes = 0;

QByteArray makeNdjson(qint64 size)
{
    QByteArray out;
    out.reserve(size + 256);
    for (int i = 0; out.size() < size; ++i) {
        out += "{\"model\":\"llama3\",\"created_at\":\"2024-05-01T10:00:00.";
        out += QByteArray::number(i % 1000000);
        out += "Z\",\"message\":{\"role\":\"assistant\",\"content\":\"w\xc3\xb6rd ";
        out += QByteArray::number(i);
        out += "\"},\"done\":false}\n";
    }
    return out;
}

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t discardBody(char *, size_t size, size_t n, void *) { return size * n; }

struct LineSplitter {
    std::string partial;
    qint64 lines = 0;
    qint64 chars = 0;
    void line(const char *p, size_t n)
    {
        if (n > 0 && p[n - 1] == '\r')
            --n;
        QString s = QString::fromUtf8(p, qsizetype(n));
        chars += s.size();
        ++lines;
    }
};

size_t splitLines(char *data, size_t size, size_t n, void *ctx)
{
    LineSplitter *ls = static_cast<LineSplitter *>(ctx);
    const size_t len = size * n;
    const char *p = data;
    const char *end = data + len;
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl) {
            ls->partial.append(p, size_t(end - p));
            break;
        }
        if (ls->partial.empty()) {
            ls->line(p, size_t(nl - p));
        } else {
            ls->partial.append(p, size_t(nl - p));
            ls->line(ls->partial.data(), ls->partial.size());
            ls->partial.clear();
        }
        p = nl + 1;
    }
    return len;
}

// One kit GET of the 1 KiB file; false (with the benchmark told) when it failed.
bool kitGet(benchmark::State &state, const QString &url)
{
    QString error;
    QKResponseRef r = QKHTTP::get(url, &error);
    if (!r || r->body().size() != 1024) {
        state.SkipWithError(error.toUtf8().constData());
        return false;
    }
    return true;
}

bool curlPerform(benchmark::State &state, CURL *h)
{
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        state.SkipWithError(curl_easy_strerror(rc));
        return false;
    }
    return true;
}

// Runs rounds of `perRound` operations of each client, alternating which goes first, and
// adds each client's wall time under its name. One benchmark iteration is one round.
template <typename Kit, typename Curl>
void alternate(benchmark::State &state, int perRound, const char *kitName, const char *curlName,
               Kit kit, Curl curl)
{
    double kitSeconds = 0, curlSeconds = 0;
    qint64 rounds = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool kitTurn = (side == 0) == (rounds % 2 == 0);
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < perRound; ++i)
                if (!(kitTurn ? kit() : curl()))
                    return;
            (kitTurn ? kitSeconds : curlSeconds) += since(t0);
        }
        ++rounds;
    }
    const double ops = double(rounds) * perRound;
    secondsPerOp[kitName] = kitSeconds / ops;
    secondsPerOp[curlName] = curlSeconds / ops;
    state.counters["kit_us"] = kitSeconds / ops * 1e6;
    state.counters["curl_us"] = curlSeconds / ops * 1e6;
}

void BM_KeepAliveGet(benchmark::State &state)
{
    const QString url = nginx->plainUrl("/one.bin");
    const QByteArray curlUrl = url.toUtf8();
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, curlUrl.constData());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    QKHTTP::closeIdle();
    // Both open their connection before the clock runs.
    if (kitGet(state, url) && curlPerform(state, h))
        alternate(state, getsPerRound, "get kit", "get curl", [&] { return kitGet(state, url); },
                  [&] { return curlPerform(state, h); });
    curl_easy_cleanup(h);
}

void BM_StreamLines(benchmark::State &state)
{
    const QString url = nginx->plainUrl("/stream.ndjson");
    const QByteArray curlUrl = url.toUtf8();
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, curlUrl.constData());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, splitLines);
    qint64 kitLines = 0, curlLines = 0;
    auto kit = [&] {
        QString error;
        QKStreamRef s = QKHTTP::openStream(url, {}, 30000, &error);
        if (!s) {
            state.SkipWithError(error.toUtf8().constData());
            return false;
        }
        qint64 chars = 0;
        for (QString line = s->readLine(); !line.isNull(); line = s->readLine()) {
            chars += line.size();
            ++kitLines;
        }
        benchmark::DoNotOptimize(chars);
        return true;
    };
    auto curl = [&] {
        LineSplitter ls;
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ls);
        if (!curlPerform(state, h))
            return false;
        if (!ls.partial.empty())
            ls.line(ls.partial.data(), ls.partial.size());
        curlLines += ls.lines;
        benchmark::DoNotOptimize(ls.chars);
        return true;
    };
    alternate(state, 1, "stream kit", "stream curl", kit, curl);
    state.SetBytesProcessed(state.iterations() * 2 * ndjsonBytes);
    if (kitLines != curlLines)
        state.SkipWithError("the two clients read different numbers of lines");
    state.counters["lines"] = double(kitLines) / double(state.iterations());
    curl_easy_cleanup(h);
}

void BM_NewTlsGet(benchmark::State &state)
{
    const bool ec = state.range(0) == 1;
    NginxFixture *server = ec ? ecNginx : nginx;
    const QString url = server->tlsUrl("/one.bin");
    const QByteArray curlUrl = url.toUtf8();
    const QByteArray ca = server->caPath().toUtf8();
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, curlUrl.constData());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    QKHTTP::closeIdle();
    auto kit = [&] {
        const bool ok = kitGet(state, url);
        QKHTTP::closeIdle(); // the next request must open a new connection
        return ok;
    };
    alternate(state, tlsPerRound, ec ? "tls ec kit" : "tls kit", ec ? "tls ec curl" : "tls curl",
              kit, [&] { return curlPerform(state, h); });
    curl_easy_cleanup(h);
}

// One client's P-256 work per connection: its key pair, the shared point, and the check
// of a signature made with a key of the server's.
void BM_P256Handshake(benchmark::State &state)
{
    br_hmac_drbg_context rng;
    br_hmac_drbg_init(&rng, &br_sha256_vtable, "p256 bench", 10);
    unsigned char skbuf[BR_EC_KBUF_PRIV_MAX_SIZE], pkbuf[BR_EC_KBUF_PUB_MAX_SIZE];
    br_ec_private_key server;
    br_ec_public_key serverPub;
    br_ec_keygen(&rng.vtable, &br_ec_p256_m31, &server, skbuf, BR_EC_secp256r1);
    br_ec_compute_pub(&br_ec_p256_m31, &serverPub, pkbuf, &server);
    unsigned char hash[32], sig[80], scalar[32], point[65];
    br_hmac_drbg_generate(&rng, hash, sizeof hash);
    const size_t siglen = br_ecdsa_i31_sign_asn1(&br_ec_p256_m31, &br_sha256_vtable, hash, &server, sig);
    auto run = [&](const br_ec_impl *ec) {
        br_hmac_drbg_generate(&rng, scalar, sizeof scalar);
        scalar[0] &= 0x7f; // below the order
        ec->mulgen(point, scalar, sizeof scalar, BR_EC_secp256r1);
        std::memcpy(point, serverPub.q, sizeof point);
        const bool shared = ec->mul(point, sizeof point, scalar, sizeof scalar, BR_EC_secp256r1) == 1;
        return shared && br_ecdsa_i31_vrfy_asn1(ec, hash, sizeof hash, &serverPub, sig, siglen) == 1;
    };
    alternate(state, 10, "p256 kit", "p256 bearssl", [&] { return run(&qk_ec_p256_m64); },
              [&] { return run(&br_ec_p256_m31); });
}

// 2000 keep-alive GETs and 200 new TLS connections of each client, in rounds.
BENCHMARK(BM_KeepAliveGet)->Iterations(2000 / getsPerRound)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamLines)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
// Argument 0: RSA certificates; 1: ECDSA P-256 certificates.
BENCHMARK(BM_NewTlsGet)->Arg(0)->Iterations(200 / tlsPerRound)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewTlsGet)->Arg(1)->Iterations(200 / tlsPerRound)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P256Handshake)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    identifyApplication();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    NginxFixture server;
    server.rsaKeys = true;
    NginxFixture ecServer;
    for (NginxFixture *n : {&server, &ecServer}) {
        if (!n->start()) {
            std::fprintf(stderr, "nginx: %s\n", n->error().toUtf8().constData());
            return 1;
        }
        if (!n->writeFile("one.bin", QByteArray(1024, 'k'))) {
            std::fprintf(stderr, "cannot write the served files\n");
            return 1;
        }
    }
    nginx = &server;
    ecNginx = &ecServer;
    const QByteArray ndjson = makeNdjson(20 * 1024 * 1024);
    ndjsonBytes = ndjson.size();
    if (!server.writeFile("stream.ndjson", ndjson)) {
        std::fprintf(stderr, "cannot write the served files\n");
        return 1;
    }
    // Both test authorities in one file: the kit loads its anchors once per process.
    QFile both(QDir(QDir::tempPath()).filePath(QStringLiteral("http_bench_anchors_%1.pem")
                                                   .arg(QCoreApplication::applicationPid())));
    QFile a(server.caPath()), b(ecServer.caPath());
    if (!both.open(QIODevice::WriteOnly) || !a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly)
        || both.write(a.readAll() + b.readAll()) < 0) {
        std::fprintf(stderr, "cannot write the anchors\n");
        return 1;
    }
    both.close();
    QString error;
    const bool anchored = QKHTTP::setUpWithAnchors(both.fileName(), &error);
    both.remove();
    if (!anchored) {
        std::fprintf(stderr, "anchors: %s\n", error.toUtf8().constData());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QKHTTP::closeIdle();

    auto ratio = [](const char *kit, const char *curl) {
        if (!secondsPerOp.count(kit) || !secondsPerOp.count(curl))
            return -1.0;
        return secondsPerOp[curl] / secondsPerOp[kit];
    };
    std::printf("\nratio (kit speed / curl speed, wall clock)\n");
    std::printf("  keep-alive GET of 1 KiB, requests/s:   %.2f   (target >= 1.0)\n",
                ratio("get kit", "get curl"));
    std::printf("  20 MiB NDJSON line by line, bytes/s:    %.2f   (target >= 0.8)\n",
                ratio("stream kit", "stream curl"));
    const double tls = ratio("tls kit", "tls curl");
    std::printf("  new TLS connection + GET, time kit/curl: %.2f   (target <= 1.5; RSA-2048)\n",
                tls > 0 ? 1.0 / tls : -1.0);
    const double tlsEc = ratio("tls ec kit", "tls ec curl");
    std::printf("  the same with ECDSA P-256 certificates:  %.2f   (target <= 1.0)\n",
                tlsEc > 0 ? 1.0 / tlsEc : -1.0);
    const double p256 = ratio("p256 kit", "p256 bearssl");
    std::printf("  P-256 of one connection, time kit/BearSSL 31-bit: %.2f\n", p256 > 0 ? 1.0 / p256 : -1.0);
    curl_global_cleanup();
    return 0;
}
