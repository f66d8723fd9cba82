// How the chip process ends, and the device side of the console link.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "../../../platform/sim/host/link.h"
#include "sim/board.h"
#include "sim/console.h"

namespace {

int exit_status_of(void (*body)()) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Board, ResetAndPowerCutEndTheChipWithTheirOwnStatus) {
    EXPECT_EQ(exit_status_of([] { sim::board_reset(); }), sim::link::kExitReset);
    EXPECT_EQ(exit_status_of([] { sim::board_power_cut(); }), sim::link::kExitPowerCut);
    EXPECT_NE(sim::link::kExitReset, sim::link::kExitPowerCut);
}

TEST(Board, PowerCutFlushesNothing) {
    // Buffered stdio output is lost on a power cut and kept on a reset.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE* f = fdopen(fds[1], "w");
        setvbuf(f, nullptr, _IOFBF, 4096);
        fputs("buffered", f);
        sim::board_power_cut();
    }
    close(fds[1]);
    char buf[16];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
}

TEST(ConsoleLink, OutputArrivesInTaggedPackets) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
    sim::link::set_chip(sp[1], true);
    EXPECT_TRUE(sim::console_host_connected());
    sim::link::set_connected(false);
    EXPECT_FALSE(sim::console_host_connected());

    // Longer than one packet: split, in order, nothing lost.
    std::string out;
    for (int i = 0; i < 10000; ++i) out += char('a' + i % 26);
    sim::console_host_write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    std::string got;
    int packets = 0;
    while (got.size() < out.size()) {
        char buf[sim::link::kMaxPacket + 1];
        ssize_t n = recv(sp[0], buf, sizeof buf, 0);
        ASSERT_GT(n, 1);
        ASSERT_LE(size_t(n), sim::link::kMaxPacket);
        EXPECT_EQ(buf[0], 'D');
        got.append(buf + 1, size_t(n - 1));
        ++packets;
    }
    EXPECT_EQ(got, out);
    EXPECT_EQ(packets, 3);

    // Without a host on the other end, writing does not hang or crash.
    close(sp[0]);
    sim::console_host_write(reinterpret_cast<const uint8_t*>("x"), 1);
    close(sp[1]);
    sim::link::set_chip(-1, false);
}

}  // namespace
