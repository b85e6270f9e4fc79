// kolvo-fake-worker: stands in for the worker role ("-work -ipc ID") in the
// service's screen tests until the real worker is there. It listens on the
// worker's per-user endpoint and speaks the worker channel (kinds 3, 4, 5)
// from its wire format, with raw sockets and none of the host's code:
// - kind 5 answers a screen settings record of KOLVO_FAKE_WORKER_SIZE
//   ("WxH", default 1280x800);
// - kind 3 sends, oldest first, the files that tests drop into
//   $KOLVO_FAKE_WORKER_DIR/out (".frame" as a frame, ".data" as code 2,
//   ".msg" as code 3; a name holding "repeat" is sent again and again, one
//   holding "stamp" carries the monotonic clock in nanoseconds, int64 LE,
//   at bytes 36 to 43 when it is sent), and
//   the idle word 0 when nothing came within 500 ms;
// - kind 4 answers as the worker does and records what it receives.
// Everything it sees goes, one line per event, to $KOLVO_FAKE_WORKER_DIR/events.log.

#include "common/local_endpoint.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int IdleMs = 500;
constexpr int ReadMs = 4000;
constexpr qint32 MaxBlock = 128 * 1024 * 1024;

std::string gDir;
std::string gId;
std::string gSocketPath;
std::mutex gLogLock;
std::mutex gSpoolLock;

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void logEvent(const std::string &line)
{
    std::lock_guard<std::mutex> lock(gLogLock);
    const std::string text = std::to_string(nowMs()) + " " + std::to_string(::getpid()) + " " + line + "\n";
    const int fd = ::open((gDir + "/events.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

bool readAll(int fd, void *buf, size_t n, int ms = ReadMs)
{
    auto *p = static_cast<char *>(buf);
    const long long deadline = nowMs() + ms;
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const long long left = deadline - nowMs();
        if (left <= 0 || ::poll(&pfd, 1, int(left)) <= 0)
            return false;
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    size_t n = size_t(bytes.size());
    while (n > 0) {
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

QByteArray be32(qint32 v)
{
    const quint32 u = quint32(v);
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((u >> (24 - 8 * i)) & 0xFF);
    return b;
}

bool readInt(int fd, qint32 &v, int ms = ReadMs)
{
    unsigned char b[4];
    if (!readAll(fd, b, 4, ms))
        return false;
    v = qint32((quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]));
    return true;
}

bool readBlock(int fd, qint32 n, QByteArray &out)
{
    if (n < 0 || n > MaxBlock)
        return false;
    out.resize(n);
    return n == 0 || readAll(fd, out.data(), size_t(n));
}

QByteArray settingsRecord()
{
    int w = 1280, h = 800;
    const QByteArray size = qgetenv("KOLVO_FAKE_WORKER_SIZE");
    if (!size.isEmpty())
        std::sscanf(size.constData(), "%dx%d", &w, &h);
    QByteArray xml = "<?xml version='1.0'?>\n<rsp_config_msg version=\"70511\">\n";
    auto element = [&xml](const char *name, const QByteArray &value) {
        xml += QByteArray(" <") + name + ">" + value + "</" + name + ">\n";
    };
    element("pixel_format", "0");
    element("cpu_usage", "0");
    element("fps", "0");
    element("flags", "0");
    element("use_caching", "false");
    element("need_cursor_image", "false");
    element("terminal_session_id", "0");
    element("const_terminal_session_id", "0");
    element("screen_width", QByteArray::number(w));
    element("screen_height", QByteArray::number(h));
    element("codec_type", "0");
    element("codec_quality", "0");
    xml += "</rsp_config_msg>\n";
    return xml;
}

// The oldest spool file, claimed by renaming it (so that two screen channels
// never send the same file); a "repeat" file is read in place.
bool takeSpooled(QByteArray &body, qint32 &code)
{
    std::lock_guard<std::mutex> lock(gSpoolLock);
    QDir out(QString::fromStdString(gDir + "/out"));
    const QStringList names = out.entryList({"*.frame", "*.data", "*.msg"}, QDir::Files, QDir::Name);
    if (names.isEmpty())
        return false;
    const QString name = names.first();
    const QString path = out.filePath(name);
    code = name.endsWith(".frame") ? 1 : name.endsWith(".data") ? 2 : 3;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    body = file.readAll();
    file.close();
    if (!name.contains("repeat"))
        QFile::remove(path);
    if (name.contains("stamp") && body.size() >= 44) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const quint64 ns = quint64(now.tv_sec) * 1000000000ULL + quint64(now.tv_nsec);
        for (int i = 0; i < 8; ++i)
            body[36 + i] = char((ns >> (8 * i)) & 0xFF);
    }
    return true;
}

void serveScreen(int fd)
{
    qint32 ctl = 0, n = 0, m = 0, zstd = 0, vpx = 0;
    QByteArray record, version;
    if (!readInt(fd, ctl) || !readInt(fd, n) || n <= 0 || !readBlock(fd, n, record) || !readInt(fd, m) || m <= 0 ||
        !readBlock(fd, m, version) || !readInt(fd, zstd) || !readInt(fd, vpx)) {
        logEvent("kind3-refused");
        return;
    }
    logEvent("kind3 ctl=" + std::to_string(quint32(ctl)) + " zstd=" + std::to_string(zstd) +
             " vpx=" + std::to_string(vpx) + " record=" + record.toBase64().toStdString());
    for (;;) {
        QByteArray body;
        qint32 code = 0;
        const long long idleUntil = nowMs() + IdleMs;
        bool have = false;
        while (!(have = takeSpooled(body, code)) && nowMs() < idleUntil)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!have) {
            if (!writeAll(fd, be32(0)))
                break;
            continue;
        }
        qint32 answer = 0;
        if (!writeAll(fd, be32(code) + be32(body.size()) + body) || (body.size() > 0 && !readInt(fd, answer)))
            break;
        logEvent("sent" + std::to_string(code) + " " + std::to_string(body.size()));
    }
    logEvent("kind3-end");
}

void serveInput(int fd)
{
    qint32 ctl = 0;
    if (!readInt(fd, ctl))
        return;
    logEvent("kind4 ctl=" + std::to_string(quint32(ctl)));
    for (;;) {
        qint32 word = 0, n = 0;
        // The service's keep-alive comes every second or so.
        if (!readInt(fd, word, 60000))
            break;
        if (word == 7) {
            logEvent("keepalive");
            if (!writeAll(fd, be32(7)))
                break;
            continue;
        }
        if (word < 1 || word > 3)
            continue;
        QByteArray bytes;
        if (!readInt(fd, n) || !readBlock(fd, n, bytes))
            break;
        logEvent("input" + std::to_string(word) + " " + bytes.toHex().toStdString());
        if (n != 0 && (word == 1 || n > 0) && !writeAll(fd, be32(n)))
            break;
    }
    logEvent("kind4-end");
}

void serve(int fd)
{
    qint32 kind = 0;
    if (readInt(fd, kind)) {
        if (kind == 5) {
            const QByteArray record = settingsRecord();
            qint32 ack = 0;
            if (writeAll(fd, be32(record.size()) + record) && readInt(fd, ack))
                logEvent("kind5");
        } else if (kind == 3) {
            serveScreen(fd);
        } else if (kind == 4) {
            serveInput(fd);
        }
    }
    ::close(fd);
}

void onTerminate(int)
{
    ::unlink(gSocketPath.c_str());
    _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-ipc") == 0)
            gId = argv[i + 1];
    }
    gDir = qEnvironmentVariable("KOLVO_FAKE_WORKER_DIR").toStdString();
    if (gId.empty() || gDir.empty()) {
        std::fprintf(stderr, "kolvo-fake-worker: needs -ipc ID and KOLVO_FAKE_WORKER_DIR\n");
        return 2;
    }
    // Never outlives the service that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);
    logEvent("start " + gId);
    const int delay = qEnvironmentVariableIntValue("KOLVO_FAKE_WORKER_LISTEN_DELAY_MS");
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    TLocalEndpoint::ensureDirectory();
    gSocketPath = TLocalEndpoint::path(QStringLiteral("kolvo_ipc_") + QString::fromStdString(gId)).toStdString();
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, gSocketPath.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(gSocketPath.c_str());
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(server, 16) != 0) {
        std::fprintf(stderr, "kolvo-fake-worker: cannot listen on %s: %s\n", gSocketPath.c_str(), std::strerror(errno));
        return 1;
    }
    logEvent("listening " + gId);
    for (;;) {
        const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        std::thread(serve, fd).detach();
    }
    return 0;
}
