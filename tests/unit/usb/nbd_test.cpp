// The NBD server against a raw client on a socket pair: handshake and option replies,
// transmission errors, and the session going on after each error.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/host/nbd.h"

namespace {

// An export held in a vector whose bytes follow a fixed pattern, so a test can predict a byte
// without reading it first. There is no lock: the server thread runs the overrides, and the tests
// touch the backend only before a request is sent or after its reply has come back.
class MemoryBackend : public sim::NbdBackend {
 public:
  explicit MemoryBackend(size_t size) : data(size) {
    // The cast keeps the low eight bits: byte 0 is 1, byte 1 is 14 and byte 20 is 261 - 256 = 5.
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 13 + 1);
  }
  bool size(uint64_t* bytes) override {
    *bytes = data.size();
    return available;
  }
  bool read_only() override { return ro; }
  // The range is not checked here, so offset + length must lie inside data. The copy comes before
  // the switch, so a failing read still fills out and only the returned error tells the server not
  // to send it.
  uint32_t read(uint64_t offset, uint32_t length, uint8_t* out) override {
    std::memcpy(out, data.data() + offset, length);
    return fail_io ? sim::kNbdEIO : 0;
  }
  uint32_t write(uint64_t offset, uint32_t length, const uint8_t* in) override {
    if (fail_io) return sim::kNbdEIO;
    std::memcpy(data.data() + offset, in, length);
    return 0;
  }
  uint32_t flush() override {
    ++flushes;
    return 0;
  }
  std::vector<uint8_t> data;
  bool ro = false, available = true, fail_io = false;
  int flushes = 0;
};

// NBD numbers are big-endian on the wire. The wider helpers split their value and end up here, so
// 0x25609513 goes out as 25 60 95 13.
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v >> 16));
  put16(s, uint16_t(v));
}
void put64(std::string& s, uint64_t v) {
  put32(s, uint32_t(v >> 32));
  put32(s, uint32_t(v));
}
uint64_t be(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  // Without the uint8_t cast a byte such as 0x80 would be sign-extended where char is signed and
  // set all the higher bits of v.
  for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

constexpr uint64_t kOptMagic = 0x49484156454f5054ull;
constexpr uint32_t kRepAck = 1, kRepServer = 2, kRepInfo = 3;
constexpr uint32_t kErrUnsup = 0x80000001u, kErrInvalid = 0x80000003u, kErrUnknown = 0x80000006u;

// Stays zero when the stream ends before a full header; 0 is none of the reply types above, so a
// comparison with an expected type then fails.
struct OptionReply {
  uint32_t option = 0, type = 0;
  std::string data;
};

struct Reply {
  uint32_t error = 0;
  uint64_t cookie = 0;
};

// A client on one end of a socket pair, with nbd_serve on the other end in its own thread. The
// constructor does the handshake, so a test starts among the options; GO or option 1 then opens
// transmission. Requests go out one at a time, since reply() compares with the newest cookie.
class Session {
 public:
  // The server thread holds the backend by reference, so the backend must outlive the session.
  // Declaring it first does that, as the session is then destroyed, and its thread joined, before
  // it.
  explicit Session(MemoryBackend& b, uint32_t client_flags = 3) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_ = sv[0];
    server_ = std::thread([&b, fd = sv[1]] {
      sim::nbd_serve(fd, b, {"", "TAVRIN"});
      ::close(fd);
    });
    hello = recv(18);
    std::string f;
    put32(f, client_flags);
    send(f);
  }
  ~Session() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined last: a server waiting for its next option or request returns once the shutdown ends
    // the stream, while joining before that would hang.
    server_.join();
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the whole test
  // program.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // A stream may hand over fewer bytes than asked, so this loops until n have come. The result is
  // shorter only when the stream ends or fails, and asking for more than the server sends blocks
  // while the connection is open.
  std::string recv(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[65536];
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, size_t(k));
    }
    return out;
  }
  bool closed_by_server() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  void option(uint32_t opt, const std::string& data) {
    std::string s;
    put64(s, kOptMagic);
    put32(s, opt);
    put32(s, uint32_t(data.size()));
    send(s + data);
  }
  OptionReply option_reply() {
    std::string h = recv(20);
    OptionReply r;
    if (h.size() < 20) return r;
    EXPECT_EQ(be(h, 0, 8), 0x0003e889045565a9ull);
    r.option = uint32_t(be(h, 8, 4));
    r.type = uint32_t(be(h, 12, 4));
    // The header's last field says how much data follows. Taking it here leaves the stream at the
    // start of the next reply.
    r.data = recv(size_t(be(h, 16, 4)));
    return r;
  }
  // Data for INFO and GO: name length, name, number of information requests, then the requests.
  // go_data("TAVRIN", {3}) has 4 + 6 + 2 + 2 = 14 bytes.
  static std::string go_data(const std::string& name, std::vector<uint16_t> infos = {}) {
    std::string d;
    put32(d, uint32_t(name.size()));
    d += name;
    put16(d, uint16_t(infos.size()));
    for (uint16_t i : infos) put16(d, i);
    return d;
  }
  // GO on the default export; the size and flags it reported.
  void go(uint64_t* size = nullptr, uint16_t* flags = nullptr) {
    option(7, go_data(""));
    OptionReply info = option_reply();
    ASSERT_EQ(info.type, kRepInfo);
    // 2 bytes of information type, 8 of size and 2 of flags, hence the offsets 2 and 10 below.
    ASSERT_EQ(info.data.size(), 12u);
    if (size) *size = be(info.data, 2, 8);
    if (flags) *flags = uint16_t(be(info.data, 10, 2));
    ASSERT_EQ(option_reply().type, kRepAck);
  }
  // length is sent as given and not taken from payload, so for a write the caller must make the
  // two agree or the server waits for bytes that never come.
  void request(uint16_t type, uint64_t offset, uint32_t length, const std::string& payload = {},
               uint16_t flags = 0, uint32_t magic = 0x25609513u) {
    std::string s;
    put32(s, magic);
    put16(s, flags);
    put16(s, type);
    put64(s, ++cookie_);
    put64(s, offset);
    put32(s, length);
    send(s + payload);
  }
  // Read data is not part of this: after a successful read the caller has to fetch it with recv,
  // or the next reply would be parsed from its middle.
  Reply reply() {
    std::string h = recv(16);
    Reply r;
    if (h.size() < 16) return r;
    EXPECT_EQ(be(h, 0, 4), 0x67446698u);
    r.error = uint32_t(be(h, 4, 4));
    r.cookie = be(h, 8, 8);
    EXPECT_EQ(r.cookie, cookie_);
    return r;
  }
  std::string hello;

 private:
  int fd_ = -1;
  uint64_t cookie_ = 0;
  std::thread server_;
};

TEST(Nbd, TheHandshakeIsFixedNewstyleAndGoReportsTheExport) {
  MemoryBackend b(64 * 1024);
  Session s(b);
  ASSERT_EQ(s.hello.size(), 18u);
  EXPECT_EQ(s.hello.substr(0, 8), "NBDMAGIC");
  EXPECT_EQ(s.hello.substr(8, 8), "IHAVEOPT");
  EXPECT_EQ(be(s.hello, 16, 2), 3u);  // fixed newstyle, no zeroes
  uint64_t size = 0;
  uint16_t flags = 0;
  s.go(&size, &flags);
  EXPECT_EQ(size, 64u * 1024);
  EXPECT_EQ(flags & 1, 1);   // has flags
  EXPECT_EQ(flags & 2, 0);   // writable
  EXPECT_EQ(flags & 4, 4);   // flush
  s.request(0, 1000, 24);
  EXPECT_EQ(s.reply().error, 0u);
  EXPECT_EQ(s.recv(24), std::string(b.data.begin() + 1000, b.data.begin() + 1024));
}

TEST(Nbd, OptionsAreAnsweredOneByOneWithProperErrors) {
  MemoryBackend b(4096);
  Session s(b);
  s.option(3, "");  // LIST
  OptionReply r = s.option_reply();
  EXPECT_EQ(r.type, kRepServer);
  EXPECT_EQ(r.data, std::string("\0\0\0\0", 4));  // the default export first
  r = s.option_reply();
  EXPECT_EQ(r.type, kRepServer);
  EXPECT_EQ(r.data.substr(4), "TAVRIN");
  EXPECT_EQ(s.option_reply().type, kRepAck);
  const struct {
    uint32_t option;
    std::string data;
    uint32_t reply;
  } cases[] = {
      {3, "x", kErrInvalid},                      // LIST takes no data
      {8, "", kErrUnsup},                         // structured replies are not offered
      {99, "abc", kErrUnsup},                     // unknown option
      {7, Session::go_data("nosuch"), kErrUnknown},
      {6, Session::go_data("nosuch"), kErrUnknown},
      {7, std::string("\0\0\0\x09" "ab", 6), kErrInvalid},  // name longer than the data
      {6, Session::go_data("", {3}).substr(0, 7), kErrInvalid},  // half an info request
  };
  // A refused option's data must still be consumed, or the next round's reply would not match its
  // option.
  for (const auto& c : cases) {
    s.option(c.option, c.data);
    r = s.option_reply();
    EXPECT_EQ(r.option, c.option);
    EXPECT_EQ(r.type, c.reply) << c.option;
  }
  // INFO with a block-size request, then still GO.
  s.option(6, Session::go_data("TAVRIN", {3}));
  r = s.option_reply();
  EXPECT_EQ(r.type, kRepInfo);
  r = s.option_reply();
  ASSERT_EQ(r.type, kRepInfo);
  EXPECT_EQ(be(r.data, 0, 2), 3u);
  EXPECT_EQ(be(r.data, 2, 4), 512u);
  EXPECT_EQ(s.option_reply().type, kRepAck);
  s.go();
  s.request(0, 0, 16);
  EXPECT_EQ(s.reply().error, 0u);
  EXPECT_EQ(s.recv(16).size(), 16u);
}

TEST(Nbd, TransmissionErrorsAreRepliedAndTheSessionGoesOn) {
  MemoryBackend b(8192);
  Session s(b);
  s.go();
  // In the second case the sum wraps around to 11, so comparing the plain sum with 8192 would let
  // it pass. The third is also past the end, yet gets the overflow error: the length limit is
  // checked before the range.
  const struct {
    uint16_t type;
    uint64_t offset;
    uint32_t length;
    uint32_t error;
  } cases[] = {
      {0, 8192 - 16, 32, sim::kNbdEINVAL},        // read past the end
      {0, ~uint64_t(0) - 4, 16, sim::kNbdEINVAL},  // offset + length overflows
      {0, 0, 64u * 1024 * 1024, sim::kNbdEOVERFLOW},
      {4, 0, 512, sim::kNbdEINVAL},               // trim is not offered
      {77, 0, 0, sim::kNbdEINVAL},
  };
  for (const auto& c : cases) {
    s.request(c.type, c.offset, c.length);
    EXPECT_EQ(s.reply().error, c.error) << c.type << " " << c.offset;
  }
  // A write past the end: its payload is consumed, the answer is ENOSPC.
  s.request(1, 8192 - 4, 8, std::string(8, 'z'));
  EXPECT_EQ(s.reply().error, sim::kNbdENOSPC);
  // 8188 + 8 is 4 bytes too many. The first 4 would have fitted, but the last byte still holds the
  // pattern's 244, so the write is refused whole and not cut short.
  EXPECT_EQ(b.data[8191], uint8_t(8191 * 13 + 1));
  // A backend failure is the client's to know.
  b.fail_io = true;
  s.request(1, 0, 4, "abcd");
  EXPECT_EQ(s.reply().error, sim::kNbdEIO);
  s.request(0, 0, 4);
  EXPECT_EQ(s.reply().error, sim::kNbdEIO);  // no data follows an error
  b.fail_io = false;
  // A write with FUA is flushed; then it reads back.
  s.request(1, 100, 4, "wxyz", 1);
  EXPECT_EQ(s.reply().error, 0u);
  EXPECT_EQ(b.flushes, 1);
  s.request(3, 0, 0);
  EXPECT_EQ(s.reply().error, 0u);
  EXPECT_EQ(b.flushes, 2);
  s.request(0, 100, 4);
  EXPECT_EQ(s.reply().error, 0u);
  EXPECT_EQ(s.recv(4), "wxyz");
  // Out of step (bad magic): the server ends the session.
  s.request(0, 0, 4, {}, 0, 0xdeadbeef);
  EXPECT_TRUE(s.closed_by_server());
}

TEST(Nbd, AReadOnlyExportRefusesWrites) {
  MemoryBackend b(4096);
  b.ro = true;
  Session s(b);
  uint16_t flags = 0;
  s.go(nullptr, &flags);
  EXPECT_EQ(flags & 2, 2);
  s.request(1, 0, 4, "abcd");
  EXPECT_EQ(s.reply().error, sim::kNbdEPERM);
  EXPECT_EQ(b.data[0], 1);
}

TEST(Nbd, ExportNameStartsTransmissionWithoutZeroPadding) {
  MemoryBackend b(2048);
  Session s(b);
  s.option(1, "TAVRIN");
  std::string r = s.recv(10);
  // Option 1 is answered without a reply header, by 8 bytes of size and 2 of flags. Padding after
  // them would be taken for the next reply.
  EXPECT_EQ(be(r, 0, 8), 2048u);
  s.request(0, 2040, 8);
  EXPECT_EQ(s.reply().error, 0u);
  EXPECT_EQ(s.recv(8), std::string(b.data.begin() + 2040, b.data.end()));
}

TEST(Nbd, UnknownClientFlagsOrAnUnknownExportNameEndTheSession) {
  {
    MemoryBackend b(512);
    Session s(b, 0x80);
    EXPECT_TRUE(s.closed_by_server());
  }
  {
    MemoryBackend b(512);
    Session s(b);
    s.option(1, "nosuch");
    // Option 1 has no error reply in the protocol, so closing is how a wrong name is refused.
    EXPECT_TRUE(s.closed_by_server());
  }
}

}  // namespace
