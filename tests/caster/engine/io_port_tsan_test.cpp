// The completion-port layer on its own, over loopback TCP pairs.
#include "caster/engine/IoPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected loopback pair: the server end non-blocking (for the port), the client blocking.
struct Pair {
    int m_server = -1;
    int m_client = -1;
};

Pair MakePair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(l, 4);
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    Pair p;
    p.m_client = socket(AF_INET, SOCK_STREAM, 0);
    connect(p.m_client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    p.m_server = accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
    close(l);
    return p;
}

// Every test runs on both backends. io_uring refused by the kernel skips its half.
class IoPortTest : public ::testing::TestWithParam<IoBackend> {
protected:
    std::unique_ptr<CIoPort> MakePort() {
        std::string why;
        auto port = CIoPort::Create(GetParam(), &why);
        if (port && GetParam() == IoBackend::Uring && std::string(port->Name()) != "iouring") return nullptr;
        return port;
    }
};

#define MAKE_PORT()                                                                                \
    MakePort();                                                                                    \
    if (!port && GetParam() == IoBackend::Uring) GTEST_SKIP() << "io_uring is not available"

IoCompletion Next(CIoPort& port) {
    IoCompletion c;
    port.GetCompletion(&c);
    return c;
}

TEST_P(IoPortTest, ReceiveCompletesWithDataThenZeroOnPeerClose) {
    auto port = MAKE_PORT();
    ASSERT_TRUE(port);
    Pair p = MakePair();
    int key = 0;
    IoHandle h;
    ASSERT_EQ(port->Associate(p.m_server, &key, false, &h), 0);
    IoOp op;
    char buf[64] = {};
    ASSERT_EQ(port->PostRecv(h, &op, buf, sizeof(buf)), 0);
    EXPECT_EQ(port->PostRecv(h, &op, buf, sizeof(buf)), EBUSY); // one receive per socket
    ASSERT_EQ(send(p.m_client, "abc", 3, 0), 3);
    IoCompletion c = Next(*port);
    EXPECT_EQ(c.m_pKey, &key);
    EXPECT_EQ(c.m_pOp, &op);
    EXPECT_EQ(c.m_nBytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    close(p.m_client);
    ASSERT_EQ(port->PostRecv(h, &op, buf, sizeof(buf)), 0);
    c = Next(*port);
    EXPECT_EQ(c.m_nBytes, 0u);
    EXPECT_EQ(c.m_nError, 0);
    port->CancelAndClose(h, false);
}

// A send far larger than the socket buffers is written in parts as the peer reads; it
// completes once, with every byte delivered in order, and the zero-byte probe queued after it
// completes at once with 0 bytes.
TEST_P(IoPortTest, LargeSendIsContinuedAfterPartialWritesAndProbeCompletesWithZero) {
    auto port = MAKE_PORT();
    Pair p = MakePair();
    int small = 4096;
    setsockopt(p.m_server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    int key = 0;
    IoHandle h;
    ASSERT_EQ(port->Associate(p.m_server, &key, false, &h), 0);
    std::string data;
    for (int i = 0; data.size() < 3 * 1024 * 1024; ++i)
        data += std::to_string(i) + ",";
    IoOp sendOp, probeOp;
    ASSERT_EQ(port->PostSend(h, &sendOp, data.data(), data.size()), 0);
    ASSERT_EQ(port->PostSend(h, &probeOp, nullptr, 0), 0);

    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            ssize_t n = recv(p.m_client, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
    });
    IoCompletion first = Next(*port);
    EXPECT_EQ(first.m_pOp, &probeOp);
    EXPECT_EQ(first.m_nBytes, 0u);
    IoCompletion second = Next(*port);
    EXPECT_EQ(second.m_pOp, &sendOp);
    EXPECT_EQ(second.m_nBytes, data.size());
    EXPECT_EQ(second.m_nError, 0);
    reader.join();
    EXPECT_TRUE(got == data);
    port->CancelAndClose(h, false);
    close(p.m_client);
}

// A queued send is written only by FlushSends; a send posted behind it, and a direct write
// tried meanwhile, wait for it, so the bytes leave in the order they were handed over.
TEST_P(IoPortTest, QueuedSendWaitsForFlushAndKeepsItsPlace) {
    auto port = MAKE_PORT();
    Pair p = MakePair();
    int key = 0;
    IoHandle h;
    ASSERT_EQ(port->Associate(p.m_server, &key, false, &h), 0);
    IoOp replyOp, blockOp;
    ASSERT_EQ(port->QueueSend(h, &replyOp, "reply;", 6), 0);
    size_t sent = 99;
    ASSERT_EQ(port->SendNow(h, "early", 5, &sent), 0);
    EXPECT_EQ(sent, 0u);
    ASSERT_EQ(port->PostSend(h, &blockOp, "block", 5), 0);
    pollfd pf{p.m_client, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 200), 0) << "nothing may leave before the flush";

    ASSERT_EQ(port->FlushSends(h), 0);
    EXPECT_EQ(Next(*port).m_pOp, &replyOp);
    EXPECT_EQ(Next(*port).m_pOp, &blockOp);
    char buf[16] = {};
    ASSERT_EQ(recv(p.m_client, buf, 11, MSG_WAITALL), 11);
    EXPECT_EQ(std::string(buf, 11), "reply;block");
    port->CancelAndClose(h, false);
    EXPECT_EQ(port->FlushSends(h), EBADF);
    close(p.m_client);
}

// Fan-out rounds: inside a batch SendNow counts the whole block as sent (a small one, on a
// socket that takes it), the caller may reuse its buffer at once, a posted send after it keeps
// its place, and a second round's block follows the first even while the first may still wait.
TEST_P(IoPortTest, BatchedSendNowKeepsTheBlockAndTheOrder) {
    auto port = MAKE_PORT();
    Pair a = MakePair(), b = MakePair();
    int key = 0;
    IoHandle ha, hb;
    ASSERT_EQ(port->Associate(a.m_server, &key, false, &ha), 0);
    ASSERT_EQ(port->Associate(b.m_server, &key, false, &hb), 0);
    char block[8] = "round1;";
    port->BeginBatch();
    for (IoHandle h : {ha, hb}) {
        size_t sent = 0;
        ASSERT_EQ(port->SendNow(h, block, 7, &sent), 0);
        EXPECT_EQ(sent, 7u);
    }
    std::memcpy(block, "round2;", 7); // the source's buffer, refilled for the next round
    IoOp tailOp;
    ASSERT_EQ(port->PostSend(ha, &tailOp, "tail", 4), 0);
    port->EndBatch();
    port->BeginBatch();
    size_t sent = 0;
    ASSERT_EQ(port->SendNow(hb, block, 7, &sent), 0);
    port->EndBatch();
    EXPECT_EQ(sent, 7u);
    EXPECT_EQ(Next(*port).m_pOp, &tailOp);
    char buf[32] = {};
    ASSERT_EQ(recv(a.m_client, buf, 11, MSG_WAITALL), 11);
    EXPECT_EQ(std::string(buf, 11), "round1;tail");
    ASSERT_EQ(recv(b.m_client, buf, 14, MSG_WAITALL), 14);
    EXPECT_EQ(std::string(buf, 14), "round1;round2;");
    port->CancelAndClose(ha, false);
    port->CancelAndClose(hb, false);
    close(a.m_client);
    close(b.m_client);
}

// A block taken by SendNow whose send then fails makes the next SendNow fail, so the caller
// drops the connection instead of writing past lost bytes.
TEST_P(IoPortTest, FailedBatchedSendIsReportedByTheNextSendNow) {
    auto port = MAKE_PORT();
    Pair p = MakePair();
    int key = 0;
    IoHandle h;
    ASSERT_EQ(port->Associate(p.m_server, &key, false, &h), 0);
    // A worker does the port's work (the failed send ends without a completion of its own).
    std::thread worker([&] {
        for (;;) {
            IoCompletion c;
            port->GetCompletion(&c);
            if (!c.m_pKey) break;
        }
    });
    linger lg{1, 0};
    setsockopt(p.m_client, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(p.m_client); // a reset
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i) {
        size_t sent = 0;
        port->BeginBatch();
        rc = port->SendNow(h, "block", 5, &sent);
        port->EndBatch();
        if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(rc == ECONNRESET || rc == EPIPE) << rc;
    port->CancelAndClose(h, false);
    port->PostCompletion(nullptr, nullptr, 0);
    worker.join();
}

// Moves the server end of p onto descriptor fd (free, or held by p's own client end), so that
// the kernel's reuse of a closed socket's number is certain.
void MoveServerTo(Pair& p, int fd) {
    if (p.m_server == fd) return;
    if (p.m_client == fd) {
        p.m_client = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
        close(fd);
    }
    ASSERT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " is taken";
    ASSERT_EQ(dup2(p.m_server, fd), fd);
    close(p.m_server);
    p.m_server = fd;
}

// After a close, the pending receive completes as cancelled under the old key, the handle is
// dead, and neither that receive nor readiness that was pending for the old socket reaches a new
// socket that gets the same descriptor number.
TEST_P(IoPortTest, CloseCancelsPendingAndDescriptorReuseNeverReachesOldKey) {
    auto port = MAKE_PORT();
    Pair a = MakePair();
    int keyA = 0, keyB = 0;
    IoHandle ha;
    ASSERT_EQ(port->Associate(a.m_server, &keyA, false, &ha), 0);
    IoOp recvA;
    char bufA[16];
    ASSERT_EQ(port->PostRecv(ha, &recvA, bufA, sizeof(bufA)), 0);
    ASSERT_EQ(send(a.m_client, "old", 3, 0), 3); // readiness pending, nobody has waited yet
    int oldFd = a.m_server;
    ASSERT_EQ(port->CancelAndClose(ha, true), 0);
    IoCompletion c = Next(*port);
    EXPECT_EQ(c.m_pKey, &keyA);
    EXPECT_EQ(c.m_pOp, &recvA);
    EXPECT_EQ(c.m_nError, ECANCELED);
    EXPECT_EQ(port->PostRecv(ha, &recvA, bufA, sizeof(bufA)), EBADF);
    EXPECT_EQ(port->PostSend(ha, &recvA, "x", 1), EBADF);
    EXPECT_EQ(port->CancelAndClose(ha, true), EBADF);

    Pair b = MakePair();
    ASSERT_NO_FATAL_FAILURE(MoveServerTo(b, oldFd));
    IoHandle hb;
    ASSERT_EQ(port->Associate(b.m_server, &keyB, false, &hb), 0);
    EXPECT_EQ(hb.m_nSlot, ha.m_nSlot); // the freed slot is reused too, under a new generation
    IoOp recvB;
    char bufB[16] = {};
    ASSERT_EQ(port->PostRecv(hb, &recvB, bufB, sizeof(bufB)), 0);
    ASSERT_EQ(send(b.m_client, "new", 3, 0), 3);
    c = Next(*port);
    EXPECT_EQ(c.m_pKey, &keyB);
    EXPECT_EQ(c.m_pOp, &recvB);
    EXPECT_EQ(c.m_nError, 0);
    EXPECT_EQ(c.m_nBytes, 3u);
    EXPECT_EQ(std::string(bufB, 3), "new");
    // Nothing else was queued for either socket.
    ASSERT_EQ(port->PostCompletion(nullptr, nullptr, 9), 0);
    c = Next(*port);
    EXPECT_EQ(c.m_pKey, nullptr);
    EXPECT_EQ(c.m_nBytes, 9u);
    port->CancelAndClose(hb, false);
    close(a.m_client);
    close(b.m_client);
}

// Descriptors reused while workers wait on the port: connections are opened, sent a tag and
// closed from one thread (half of them at once, racing their own readiness) while two workers
// take completions and close the rest. Every receive completes exactly once, under its own key,
// and a receive that carries data carries its own connection's tag.
TEST_P(IoPortTest, DescriptorReuseUnderConcurrentCloseNeverCrossesConnections) {
    struct Conn {
        Pair m_pair;
        IoHandle m_h;
        IoOp m_op;
        char m_szBuf[16] = {};
        char m_szTag[8] = {};
        std::atomic<int> m_nCompletions{0};
    };
    constexpr int kConns = 1000;
    auto port = MAKE_PORT();
    std::vector<std::unique_ptr<Conn>> conns; // kept until the end, as the engine keeps contexts
    std::atomic<int> crossed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&] {
            for (;;) {
                IoCompletion c = Next(*port);
                if (!c.m_pKey) return;
                auto* conn = static_cast<Conn*>(c.m_pKey);
                conn->m_nCompletions.fetch_add(1);
                if (c.m_pOp != &conn->m_op ||
                    (c.m_nBytes > 0 && std::strcmp(conn->m_szBuf, conn->m_szTag) != 0))
                    crossed.fetch_add(1);
                port->CancelAndClose(conn->m_h, true);
            }
        });
    }
    for (int i = 0; i < kConns; ++i) {
        auto conn = std::make_unique<Conn>();
        conn->m_pair = MakePair();
        ASSERT_GE(conn->m_pair.m_server, 0);
        snprintf(conn->m_szTag, sizeof(conn->m_szTag), "%d", i);
        ASSERT_EQ(port->Associate(conn->m_pair.m_server, conn.get(), false, &conn->m_h), 0);
        ASSERT_EQ(port->PostRecv(conn->m_h, &conn->m_op, conn->m_szBuf, sizeof(conn->m_szBuf) - 1), 0);
        send(conn->m_pair.m_client, conn->m_szTag, strlen(conn->m_szTag), MSG_NOSIGNAL);
        if (i % 2) port->CancelAndClose(conn->m_h, true);
        close(conn->m_pair.m_client);
        conns.push_back(std::move(conn));
    }
    auto allDone = [&] {
        for (auto& c : conns)
            if (c->m_nCompletions.load() == 0) return false;
        return true;
    };
    for (int i = 0; i < 2000 && !allDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (size_t w = 0; w < workers.size(); ++w)
        port->PostCompletion(nullptr, nullptr, 0);
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(crossed.load(), 0);
    int wrongCount = 0;
    for (auto& c : conns)
        wrongCount += c->m_nCompletions.load() != 1;
    EXPECT_EQ(wrongCount, 0);
}

TEST_P(IoPortTest, PostedCompletionWakesAWaitingWorker) {
    auto port = MAKE_PORT();
    std::atomic<int> got{0};
    std::thread worker([&] {
        IoCompletion c = Next(*port);
        got.store(c.m_pKey == nullptr && c.m_nBytes == 7 ? 1 : 2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(port->PostCompletion(nullptr, nullptr, 7), 0);
    worker.join();
    EXPECT_EQ(got.load(), 1);
}

TEST_P(IoPortTest, AcceptCompletesWithTheAcceptedSocketAndPeerAddress) {
    auto port = MAKE_PORT();
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l, 16), 0);
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int key = 0;
    IoHandle hl;
    ASSERT_EQ(port->Associate(l, &key, true, &hl), 0);
    IoOp acc[2];
    ASSERT_EQ(port->PostAccept(hl, &acc[0]), 0);
    ASSERT_EQ(port->PostAccept(hl, &acc[1]), 0);
    int c1 = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c1, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    IoCompletion c = Next(*port);
    EXPECT_EQ(c.m_pOp, &acc[0]);
    ASSERT_GE(acc[0].m_nAcceptedFd, 0);
    sockaddr_in local{};
    len = sizeof(local);
    getsockname(c1, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&acc[0].m_peerAddr)->sin_port, local.sin_port);
    close(acc[0].m_nAcceptedFd);
    // Closing the listener cancels the accept still pending.
    port->CancelAndClose(hl, false);
    c = Next(*port);
    EXPECT_EQ(c.m_pOp, &acc[1]);
    EXPECT_EQ(c.m_nError, ECANCELED);
    close(c1);
}

INSTANTIATE_TEST_SUITE_P(Backends, IoPortTest, ::testing::Values(IoBackend::Epoll, IoBackend::Uring),
                         [](const ::testing::TestParamInfo<IoBackend>& info) {
                             return std::string(info.param == IoBackend::Epoll ? "epoll" : "iouring");
                         });

} // namespace
