// The server's handling of control-channel requests on any bytes: a stream
// of messages (each: one length byte, then that many bytes, the first ones
// laid over a valid header so that every request type is reached) served
// to one session. Never crashes; every answer is well formed. Session starts
// are left out: they would run programs.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/server/loop.h"
#include "platform/server/requests.h"
#include "platform/server/server.h"
#include "platform/server/tty/tty.h"
#include "platform/wire/protocol.h"

namespace ss = platform::server;
namespace pr = platform::proto;

namespace {

constexpr std::uint16_t types[] = {
    pr::REQ_SELECT_SESSION,
    pr::REQ_SET_SESSION,
    pr::REQ_KBD_CHAR_IN,
    pr::REQ_MON_OPEN,
    pr::REQ_MON_REG,
    pr::REQ_MON_READ,
    pr::REQ_MON_WRITE,
    pr::REQ_MON_CLOSE,
    pr::REQ_MON_PASS,
    pr::REQ_MON_RULES,
    pr::REQ_VIO_GET_MODE,
    pr::REQ_VIO_GET_CUR_POS,
    pr::REQ_VIO_SET_CUR_POS,
    pr::REQ_VIO_READ_CELL_STR,
    pr::REQ_VIO_WRT_CELL_STR,
    pr::REQ_VIO_WRT_CHAR_STR,
    pr::REQ_VIO_WRT_CHAR_STR_ATT,
    pr::REQ_VIO_WRT_N_CELL,
    pr::REQ_VIO_WRT_N_CHAR,
    9999,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ss::tty_state.out_fd = null_fd;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    // A fresh server for every input: nothing of one carries over to the next.
    const std::unique_ptr<ss::server> owner(new ss::server);
    ss::server& sv = *owner;
    auto sp = std::make_unique<ss::session>();
    sp->chan[0].fd.reset(ends[0]);
    ss::Screen_Open(sp->scr, 7, 30);
    ss::session* s = sp.get();
    sv.sessions.push_back(std::move(sp));
    sv.passthrough = false;

    std::vector<std::uint8_t> msg;
    std::vector<std::uint8_t> ans(pr::MAX_MESSAGE);
    std::size_t i = 0;
    while (i < size) {
        std::size_t n = data[i++];
        if (n == 255 && i < size) n = 255 + std::size_t(data[i++]) * 64;  // a few long ones
        n = std::min(n, size - i);
        msg.assign(data + i, data + i + n);
        i += n;
        if (msg.size() >= sizeof(pr::req_header)) {
            pr::req_header h;
            std::memcpy(&h, msg.data(), sizeof h);
            if (h.version & 0x8000) h.version = pr::VERSION;  // mostly valid versions
            h.type = types[h.type % (sizeof types / sizeof types[0])];
            std::memcpy(msg.data(), &h, sizeof h);
        }
        ss::Requests_Serve(sv, *s, s->chan[0], msg.data(), msg.size());
        while (true) {
            ssize_t got = ::recv(ends[1], ans.data(), ans.size(), MSG_DONTWAIT);
            if (got <= 0) break;
            if (static_cast<std::size_t>(got) < sizeof(pr::ans_header)) std::abort();
        }
    }
    ::close(ends[1]);
    return 0;
}
