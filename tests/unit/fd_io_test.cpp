// Whole-buffer reads and writes: a short count only at the end, a failure
// fails the call whatever came before it, a descriptor that is not ready is
// waited for (by the deadline when there is one).
#include "os/fd_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns both ends of a connected stream pair and closes whichever are still open when it is
// destroyed.
struct socket_pair {
    int ours = -1;
    int theirs = -1;
    socket_pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    ~socket_pair()
    {
        for (int fd : {ours, theirs})
            if (fd >= 0)
                ::close(fd);
    }
    void close_theirs()
    {
        ::close(theirs);
        // Setting theirs to -1 keeps the destructor from closing the same descriptor a second
        // time.
        theirs = -1;
    }
};

// O_NONBLOCK is added on top of the existing flags, leaving the others as they were.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

TEST(FdIo, ReadAllIsShortOnlyAtTheEnd)
{
    socket_pair s;
    ASSERT_EQ(::write(s.theirs, "abc", 3), 3);
    s.close_theirs();
    char buffer[8] = {};
    // At end of stream the count may fall short (3 of 8), and a read at end of stream returns 0.
    EXPECT_EQ(os_read_all(s.ours, buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(os_read_all(s.ours, buffer, sizeof buffer), 0);
}

TEST(FdIo, AReadThatFailsAfterSomeBytesFailsTheCall)
{
    socket_pair s;
    ASSERT_EQ(::write(s.theirs, "ab", 2), 2);
    ASSERT_EQ(::write(s.ours, "x", 1), 1); // left unread: closing resets the connection
    s.close_theirs();
    char buffer[4] = {};
    errno = 0;
    // The two bytes that did arrive are still in the buffer, yet the call returns -1 instead of 2.
    EXPECT_EQ(os_read_all(s.ours, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(std::string(buffer, 2), "ab"); // in the buffer, but not counted
}

TEST(FdIo, ADeadlineThatPassesAfterSomeBytesFailsTheCall)
{
    socket_pair s;
    ASSERT_EQ(::write(s.theirs, "ab", 2), 2);
    char buffer[4] = {};
    errno = 0;
    // Two of the four bytes arrive before the deadline passes, and the call fails with ETIMEDOUT.
    EXPECT_EQ(os_read_all(s.ours, buffer, sizeof buffer, os_deadline_after_ms(20)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(FdIo, ANonBlockingDescriptorIsWaitedFor)
{
    socket_pair s;
    set_nonblocking(s.ours);
    std::thread peer([&] {
        (void)::write(s.theirs, "ab", 2);
        ::usleep(20000);
        (void)::write(s.theirs, "cd", 2);
    });
    char buffer[5] = {};
    // Between the two writes os_read_all meets an empty non-blocking socket and waits for it
    // instead of returning early.
    EXPECT_EQ(os_read_all(s.ours, buffer, 4), 4);
    peer.join();
    EXPECT_STREQ(buffer, "abcd");

    // Writing: more than the socket holds, while the peer drains it.
    const std::vector<char> big(1u << 20, 'z');
    size_t drained = 0;
    std::thread reader([&] {
        char piece[4096];
        for (ssize_t n; drained < big.size() && (n = ::read(s.theirs, piece, sizeof piece)) > 0;)
            drained += static_cast<size_t>(n);
    });
    EXPECT_TRUE(os_write_all(s.ours, big.data(), big.size()));
    reader.join();
    EXPECT_EQ(drained, big.size());
}

TEST(FdIo, ReadSomeTakesWhatIsThereAndNeverWaits)
{
    socket_pair s;
    set_nonblocking(s.ours);
    char buffer[8] = {};
    errno = 0;
    // On an empty non-blocking socket, os_read_some returns -1 with EAGAIN at once rather than
    // waiting.
    EXPECT_EQ(os_read_some(s.ours, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(::write(s.theirs, "ab", 2), 2);
    EXPECT_EQ(os_read_some(s.ours, buffer, sizeof buffer), 2);
}

TEST(FdIo, AWriteThatFailsFailsTheCall)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    // With SIGPIPE ignored, writing to a pipe with no reader returns EPIPE instead of ending the
    // process; the previous action is restored afterwards.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    errno = 0;
    EXPECT_FALSE(os_write_all(pipe_fds[1], "ab", 2));
    EXPECT_EQ(errno, EPIPE);
    // os_write_some fails in the same way.
    EXPECT_EQ(os_write_some(pipe_fds[1], "ab", 2), -1);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(pipe_fds[1]);
}

} // namespace
