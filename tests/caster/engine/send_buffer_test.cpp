// The edge of the client send buffer: a block as large as a full receive must reach a client
// whose buffer is empty, and only data beyond the buffer is skipped.
#include "EngineHarness.h"

#include <cstring>

namespace {

class SendBufferTest : public EngineFixture {
protected:
    // The engine's context of peer after an echo round trip (the connection is then tied to the
    // port), or null.
    _PER_SOCKET_CONTEXT* EchoedConnection(CPeer& peer) {
        if (!peer.Ok() || !peer.Send("ping") || peer.Read(4) != "ping") return nullptr;
        _PER_SOCKET_CONTEXT* ctx = nullptr;
        return WaitUntil([&] { return (ctx = Connection(peer)) != nullptr; }) ? ctx : nullptr;
    }
};

TEST_F(SendBufferTest, AFullReceiveFitsAnEmptyBufferAndOneMoreByteIsSkipped) {
    CPeer peer(m_nPort);
    _PER_SOCKET_CONTEXT* ctx = EchoedConnection(peer);
    ASSERT_NE(ctx, nullptr);
    _PER_IO_CONTEXT* io = m_pServer->SendIoOf(ctx);
    ASSERT_TRUE(WaitUntil([&] { return io->m_nCompleted.load() >= io->m_nQueued.load(); }));

    std::string full(MAX_BUFFER_LEN, '\0');
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = char(i * 7 + 3);
    ASSERT_TRUE(m_pServer->QueuedSend(ctx, io, full.data(), int(full.size())));
    EXPECT_EQ(peer.Read(full.size()), full);
    EXPECT_EQ(io->m_nCounter.load(), 0);

    // Once drained, the next block starts at offset 0 again; a block that cannot fit is counted.
    ASSERT_TRUE(WaitUntil([&] { return io->m_nCompleted.load() >= io->m_nQueued.load(); }));
    std::string over(MAX_BUFFER_LEN + 1, 'x');
    ASSERT_TRUE(m_pServer->QueuedSend(ctx, io, over.data(), int(over.size())));
    EXPECT_EQ(io->m_nCounter.load(), 1);
    ASSERT_TRUE(m_pServer->QueuedSend(ctx, io, "tail", 4));
    EXPECT_EQ(peer.Read(4), "tail");
}

// Blocks leave at once: an accepted socket does not wait for acknowledgements to coalesce small
// writes (it takes the option from the listening socket).
TEST_F(SendBufferTest, AnAcceptedConnectionSendsWithoutDelay) {
    CPeer peer(m_nPort);
    _PER_SOCKET_CONTEXT* ctx = EchoedConnection(peer);
    ASSERT_NE(ctx, nullptr);
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(getsockopt(ctx->m_Socket.load(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
}

// A final reply is handed to the kernel when its send completes; a peer that reads slowly must
// still get all of it, then the end of the stream, not a reset.
TEST_F(SendBufferTest, AFinalReplyReachesASlowReaderWhole) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(m_nPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int localPort = ntohs(a.sin_port);
    ASSERT_EQ(send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char echo[4];
    ASSERT_EQ(recv(fd, echo, 4, MSG_WAITALL), 4);

    _PER_SOCKET_CONTEXT* ctx = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        ctx = CEngineTestAccess::ConnectionByPeerPort(*m_pServer, localPort);
        return ctx != nullptr;
    }));
    // The echo's send has completed: its completion must not find the close flag set below.
    _PER_IO_CONTEXT* io = m_pServer->SendIoOf(ctx);
    ASSERT_TRUE(WaitUntil([&] { return io->m_nCompleted.load() >= io->m_nQueued.load(); }));
    std::string reply(90000, '\0');
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = char('a' + i % 26);
    ctx->m_bCloseAfterSend.store(true);
    ASSERT_TRUE(m_pServer->LargeSend(ctx, m_pServer->SendIoOf(ctx), reply.data(), int(reply.size())));
    // The connection is closed once the send has completed, long before the peer has read it.
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->GarbageSize() > 0; }));
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            EXPECT_EQ(r, 0) << "reset instead of the end of the stream: " << strerror(errno);
            break;
        }
        got.append(buf, size_t(r));
    }
    close(fd);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
}

} // namespace
