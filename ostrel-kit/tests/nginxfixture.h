#pragma once
// A real nginx for tests and benchmarks, started on free loopback ports with a
// configuration written at run time into a private temporary folder, and stopped when the
// object goes away. A test certification authority and server certificates are made with
// openssl at start: "good" (for localhost), "other" (another name), "expired", and
// "unknown" (from an authority that is never loaded), each on its own TLS listener.
// Header-only so that tests and benchmarks can share it without a library.
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

class NginxFixture {
public:
    int plainPort = 0;   // plain HTTP on 127.0.0.1 and [::1]
    int plainPort2 = 0;  // a second plain port on 127.0.0.1, same locations
    int tlsPort = 0;     // TLS with a certificate for localhost (127.0.0.1 and [::1])
    int otherNamePort = 0;
    int expiredPort = 0;
    int unknownPort = 0;

    // Key type of the authorities and servers: P-256 keys (quick handshakes) unless set
    // to RSA (2048 bits) before start.
    bool rsaKeys = false;

    ~NginxFixture() { stop(); }

    // The folder served as the document root; put files there before or after start.
    QString root() const { return dir.filePath(QStringLiteral("www")); }
    // The PEM file of the test authority (the only one to load as trust anchors).
    QString caPath() const { return dir.filePath(QStringLiteral("ca.pem")); }
    QString error() const { return why; }

    // Writes a file under the document root.
    bool writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(QDir(root()).filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    // Makes the certificates, writes the configuration with the extra server-level
    // directives (locations) and starts nginx; false with error() on failure.
    bool start(const QString &extraLocations = QString())
    {
        if (!dir.isValid())
            return fail(QStringLiteral("no temporary folder"));
        QDir(dir.path()).mkpath(QStringLiteral("www"));
        QDir(dir.path()).mkpath(QStringLiteral("tmp"));
        if (!makeCertificates())
            return false;
        // The ports are free when chosen but may be taken before nginx binds them; nginx
        // then stops at once with "Address already in use", and a new set is tried.
        for (int attempt = 0;; ++attempt) {
            bool portTaken = false;
            if (startOnce(extraLocations, &portTaken))
                return true;
            if (!portTaken || attempt == 4)
                return false;
            proc.stop(5.0);
        }
    }

    void stop() { proc.stop(5.0); }

private:
    bool startOnce(const QString &extraLocations, bool *portTaken)
    {
        plainPort = freeLoopbackPort();
        plainPort2 = freeLoopbackPort();
        tlsPort = freeLoopbackPort();
        otherNamePort = freeLoopbackPort();
        expiredPort = freeLoopbackPort();
        unknownPort = freeLoopbackPort();
        const QString d = dir.path();
        QString locations = extraLocations;
        locations.replace(QLatin1String("@PLAIN2@"), QString::number(plainPort2));
        locations.replace(QLatin1String("@PLAIN@"), QString::number(plainPort));
        locations.replace(QLatin1String("@TLS@"), QString::number(tlsPort));
        auto tlsServer = [&](int port, const char *cert) {
            return QStringLiteral("  server {\n    listen 127.0.0.1:%1 ssl;\n"
                                  "    ssl_certificate %2/%3.pem;\n"
                                  "    ssl_certificate_key %2/%4.key;\n"
                                  "    root %2/www;\n  }\n")
                .arg(port)
                .arg(d, QLatin1String(cert),
                     QLatin1String(qstrcmp(cert, "unknown") == 0 ? "unknown" : "server"));
        };
        QString conf;
        if (geteuid() == 0)
            conf += QStringLiteral("user root root;\n");
        conf += QStringLiteral(
                    "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid %1/nginx.pid;\nerror_log %1/error.log;\n"
                    "events { worker_connections 1024; }\n"
                    "http {\n"
                    "  access_log off;\n"
                    "  client_body_temp_path %1/tmp/body;\n  proxy_temp_path %1/tmp/proxy;\n"
                    "  fastcgi_temp_path %1/tmp/fastcgi;\n  uwsgi_temp_path %1/tmp/uwsgi;\n"
                    "  scgi_temp_path %1/tmp/scgi;\n"
                    "  types { text/plain txt; application/json json ndjson; "
                    "application/octet-stream bin; text/html html; }\n"
                    "  default_type application/octet-stream;\n"
                    "  keepalive_timeout 75s;\n  keepalive_requests 1000000;\n"
                    "  gzip on;\n  gzip_types text/plain application/json;\n"
                    "  gzip_min_length 64;\n"
                    "  ssl_protocols TLSv1.2 TLSv1.3;\n"
                    "  server {\n"
                    "    listen 127.0.0.1:%2;\n    listen [::1]:%2;\n    listen 127.0.0.1:%3;\n"
                    "    listen 127.0.0.1:%4 ssl;\n    listen [::1]:%4 ssl;\n"
                    "    ssl_certificate %1/good.pem;\n    ssl_certificate_key %1/server.key;\n"
                    "    root %1/www;\n"
                    "    add_header X-Conn $connection always;\n")
                    .arg(d)
                    .arg(plainPort)
                    .arg(plainPort2)
                    .arg(tlsPort)
                + locations + QStringLiteral("  }\n") + tlsServer(otherNamePort, "other")
                + tlsServer(expiredPort, "expired") + tlsServer(unknownPort, "unknown")
                + QStringLiteral("}\n");
        QFile f(dir.filePath(QStringLiteral("nginx.conf")));
        if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0)
            return fail(QStringLiteral("cannot write nginx.conf"));
        f.close();
        // Debian installs nginx in /usr/sbin, which an ordinary user's PATH leaves out.
        QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"));
        if (nginx.isEmpty())
            nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                                  {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (nginx.isEmpty())
            return fail(QStringLiteral("nginx is not installed"));
        if (!proc.start(nginx,
                        {QStringLiteral("-p"), d, QStringLiteral("-c"),
                         dir.filePath(QStringLiteral("nginx.conf")), QStringLiteral("-e"),
                         dir.filePath(QStringLiteral("error.log"))}))
            return fail(QStringLiteral("cannot run nginx"));
        for (int port : {plainPort, plainPort2, tlsPort, otherNamePort, expiredPort, unknownPort}) {
            if (!waitForPort(port, 20.0)) {
                QFile log(dir.filePath(QStringLiteral("error.log")));
                log.open(QIODevice::ReadOnly);
                const QString text = QString::fromUtf8(log.readAll());
                *portTaken = text.contains(QLatin1String("Address already in use"));
                return fail(QStringLiteral("nginx did not listen on %1: %2").arg(port).arg(text));
            }
        }
        return true;
    }

public:

    QString plainUrl(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(plainPort).arg(path);
    }
    QString tlsUrl(const QString &path) const
    {
        return QStringLiteral("https://localhost:%1%2").arg(tlsPort).arg(path);
    }

private:
    // A path without spaces: nginx reads its configuration word by word.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/ostrel-nginx-XXXXXX")};
    ChildProcess proc;
    QString why;

    bool fail(const QString &text)
    {
        why = text;
        return false;
    }

    static bool waitForPort(int port, double seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool openssl(const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return fail(QStringLiteral("openssl %1 failed: %2")
                            .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(p.readAll())));
        return true;
    }

    bool writeText(const QString &name, const QString &text)
    {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0)
            return fail(QStringLiteral("cannot write %1").arg(name));
        return true;
    }

    bool makeKey(const QString &name)
    {
        if (rsaKeys)
            return openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                            "-out", name});
        return openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", name});
    }

    bool makeCertificates()
    {
        const QString serverExt = QString::fromLatin1(
            rsaKeys ? "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                    : "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        if (!makeKey("ca.key") || !makeKey("unknownca.key") || !makeKey("server.key")
            || !makeKey("unknown.key"))
            return false;
        for (const char *ca : {"ca", "unknownca"}) {
            if (!openssl({"req", "-x509", "-new", "-key", QString("%1.key").arg(ca), "-out",
                          QString("%1.pem").arg(ca), "-subj", QString("/CN=Ostrel test %1").arg(ca),
                          "-days", "3", "-addext", "basicConstraints=critical,CA:TRUE",
                          "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
                return false;
        }
        if (!openssl({"req", "-new", "-key", "server.key", "-out", "server.csr", "-subj",
                      "/CN=localhost"})
            || !openssl({"req", "-new", "-key", "unknown.key", "-out", "unknown.csr", "-subj",
                         "/CN=localhost"}))
            return false;
        struct Signed {
            const char *name;
            const char *csr;
            const char *ca;
            const char *san;
        } certs[] = {
            {"good", "server.csr", "ca", "DNS:localhost"},
            {"other", "server.csr", "ca", "DNS:other.example"},
            {"unknown", "unknown.csr", "unknownca", "DNS:localhost"},
        };
        for (const Signed &c : certs) {
            const QString ext = QStringLiteral("%1.ext").arg(c.name);
            if (!writeText(ext, QStringLiteral("subjectAltName=%1\n").arg(c.san) + serverExt)
                || !openssl({"x509", "-req", "-in", c.csr, "-CA", QString("%1.pem").arg(c.ca),
                             "-CAkey", QString("%1.key").arg(c.ca), "-set_serial",
                             QString::number(qHash(QString(c.name)) & 0xffffff), "-days", "2",
                             "-extfile", ext, "-out", QString("%1.pem").arg(c.name)}))
                return false;
        }
        // An expired certificate: the authority signs with dates in the past.
        QDir(dir.path()).mkpath(QStringLiteral("ca/new"));
        if (!writeText("ca/index.txt", QString()) || !writeText("ca/serial", "1000\n")
            || !writeText("ca.cnf",
                          "[ca]\ndefault_ca = testca\n[testca]\ndir = ca\n"
                          "database = ca/index.txt\nserial = ca/serial\nnew_certs_dir = ca/new\n"
                          "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                          "[anything]\ncommonName = supplied\n[srv]\n"
                          "subjectAltName=DNS:localhost\n"
                          + serverExt)
            || !openssl({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
                         "ca.key", "-in", "server.csr", "-out", "expired.pem", "-startdate",
                         "20200101000000Z", "-enddate", "20200201000000Z", "-extensions", "srv",
                         "-notext"}))
            return false;
        return true;
    }
};
