// The edge of the client send buffer: a block as large as a full receive must reach a client
// whose buffer is empty, and only data beyond the buffer is skipped.
#include "EngineHarness.h"

namespace {

class SendBufferTest : public EngineFixture {};

TEST_F(SendBufferTest, AFullReceiveFitsAnEmptyBufferAndOneMoreByteIsSkipped) {
    CPeer peer(m_nPort);
    ASSERT_TRUE(peer.Ok());
    _PER_SOCKET_CONTEXT* ctx = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (ctx = Connection(peer)) != nullptr; }));
    _PER_IO_CONTEXT* io = m_pServer->SendIoOf(ctx);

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

} // namespace
