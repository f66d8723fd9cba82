// Firmware-side errno numbers and the board log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

#include <zephyr/kernel.h>
#include <zephyr/logging/log.h>
#include <zephyr/sys/printk.h>
#include <zephyr/sys/reboot.h>

#include <sim/log.h>

// Pins the errno numbering at compile time, then shows at run time that the C library and the code
// compiled here share one errno cell. The log test points the board log at a temporary file,
// writes through printk and the LOG macros, and reads the file back; the module name registered
// here is the one its expected lines carry. The reboot test runs in a child process, since the
// call under test ends the process.
LOG_MODULE_REGISTER(kernel_test);

// What every firmware source sees through <cerrno>: the kernel's numbers.
static_assert(EINVAL == 22 && ENOSYS == 88 && ENOTSUP == 134 && EAGAIN == 11);
static_assert(ENOMSG == 35 && ETIMEDOUT == 116 && EALREADY == 120 && ENOTCONN == 128);
static_assert(EADDRINUSE == 112 && ENOTEMPTY == 90 && ENAMETOOLONG == 91 && EOPNOTSUPP == 95);
static_assert(static_cast<int>(std::errc::not_supported) == 134);
static_assert(static_cast<int>(std::errc::function_not_supported) == 88);
static_assert(Z_EIO == EIO && Z_ENODEV == 19 && Z_EROFS == 30);

TEST(Errno, TheCLibraryCellIsTheErrnoFirmwareReads) {
    errno = 0;
    long v = std::strtol("999999999999999999999999", nullptr, 10);
    EXPECT_EQ(v, LONG_MAX);
    EXPECT_EQ(errno, ERANGE);  // the same number (34) in both numberings
    errno = ENOTSUP;
    EXPECT_EQ(errno, 134);
}

TEST(BoardLog, PrintkAndLogLinesGoToTheLogFile) {
    char path[] = "/tmp/emberlyn-log-XXXXXX";
    // mkstemp writes the chosen name over the X's, so path has to be a writable array; the
    // descriptor is closed because log_open takes the name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string err;
    ASSERT_TRUE(sim::log_open(path, &err)) << err;
    printk("hello %d\n", 5);
    LOG_INF("x=%d", 3);
    LOG_ERR("bad %s", "thing");
    LOG_DBG("not at the default level");
    uint8_t bytes[3] = {0xde, 0xad, 0x01};
    LOG_HEXDUMP_WRN(bytes, sizeof bytes, "dump");
    // Moves the log elsewhere before the file is read and unlinked, so later log lines do not go
    // to a removed file.
    ASSERT_TRUE(sim::log_open("/dev/stderr", &err)) << err;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    unlink(path);
    // rfind with position 0 can match only at the start, so printk text must come first and
    // without a level or module prefix.
    EXPECT_EQ(text.rfind("hello 5\n", 0), 0u) << text;
    EXPECT_NE(text.find("<inf> kernel_test: x=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<err> kernel_test: bad thing\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not at the default level"), std::string::npos) << text;
    EXPECT_NE(text.find("<wrn> kernel_test: dump\n"), std::string::npos) << text;
    EXPECT_NE(text.find("de ad 01"), std::string::npos) << text;
}

TEST(BoardLog, OpeningAnUnwritablePathFailsWithAReason) {
    std::string err;
    EXPECT_FALSE(sim::log_open("/nonexistent-dir/x.log", &err));
    EXPECT_NE(err.find("/nonexistent-dir/x.log"), std::string::npos);
}

TEST(Reboot, SysRebootEndsTheChipProcessWithTheResetStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Any non-zero exit code passes, but death by a signal does not.
    EXPECT_EXIT(sys_reboot(SYS_REBOOT_WARM),
                [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "");
}
