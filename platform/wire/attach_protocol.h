// The attach socket between the session server and the programs that come
// to it from outside the system: the terminal client (the process on the
// user's terminal), and `koru --attach`, `--detach` and `--list`.
//
// The server listens on a SOCK_SEQPACKET socket in the user's private
// directory (platform/kernel/user_dir.h), named by socket_name below; the
// first terminal client reaches it through an inherited socket pair instead,
// so that the system is attached before anything could connect. One fixed
// record per message. The terminal's input and output descriptors travel
// with MSG_ATTACH as SCM_RIGHTS: the server then reads and writes the
// terminal itself, and no byte passes through the client.
//
// Both ends check the other with SO_PEERCRED: only the user's own processes
// are served, and a client talks only to a server of its own user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace platform::attach {

inline constexpr std::uint16_t VERSION = 1;

enum : std::uint16_t {
    // To the server
    MSG_ATTACH = 1,   // take the terminal passed with it (from another client: take it over)
    MSG_RESIZE = 2,   // the terminal's size changed (only the client gets SIGWINCH)
    MSG_SUSPEND = 3,  // let go of the terminal, restored, until this client's next MSG_ATTACH
    MSG_DETACH = 4,   // let go of the terminal attached now
    MSG_STATUS = 5,   // what --list shows
    // To a client
    MSG_EXIT = 101,      // the system ended: code is the exit status
    MSG_DETACHED = 102,  // the terminal was let go of: code is one of DETACH_
    MSG_RELEASED = 103,  // the answer to MSG_SUSPEND: the terminal is as it was
    MSG_STATUS_IS = 104,
    MSG_DONE = 105,      // the answer to MSG_DETACH: code 0 done, 1 nothing was attached
    MSG_REFUSED = 106,   // an attach refused: code is one of REFUSE_
    MSG_UNDO = 107,      // text: what to write to the terminal should the server vanish
    MSG_SAY = 108,       // text: a line for the user, written once the terminal is restored
    MSG_ATTACHED = 109,  // the answer to MSG_ATTACH: the terminal is taken; server_pid is set
};

enum : std::int32_t {
    DETACH_ASKED = 0,      // koru --detach, or the client's own signal
    DETACH_ELSEWHERE = 1,  // another terminal took the system over
    DETACH_HANGUP = 2,     // the terminal went away
};

enum : std::int32_t {
    REFUSE_OWN_SESSION = 1,     // the terminal is one of the system's own sessions
    REFUSE_NO_TERMINAL = 2,     // no usable terminal came with the request
    REFUSE_NO_DESCRIPTORS = 3,  // the server has no room for the terminal's descriptors
    REFUSE_TOO_MANY = 4,        // the server has as many connections as it serves: sent at once, then closed
};

inline constexpr std::size_t NAME_MAX_LEN = 64;
inline constexpr std::size_t TITLE_MAX_LEN = 80;
inline constexpr std::size_t UNDO_MAX_LEN = 512;

#pragma pack(push, 1)
struct message {
    std::uint16_t version;
    std::uint16_t kind;
    std::int32_t code;
    // MSG_STATUS_IS
    std::int32_t server_pid;
    std::uint16_t sessions;  // live sessions besides koru's own
    std::uint8_t attached;   // 1 attached, 0 detached
    std::uint8_t reserved;
    std::int64_t since;               // when it was last attached or detached, seconds since the epoch
    std::int32_t client_pid;          // the attached terminal's client, 0 none
    char instance[NAME_MAX_LEN + 1];  // "" for the default system
    char front[TITLE_MAX_LEN + 1];    // the front session's title
    // MSG_UNDO, MSG_SAY
    std::uint16_t text_len;
    char text[UNDO_MAX_LEN];
};
#pragma pack(pop)
static_assert(std::is_trivially_copyable_v<message>);

// How long a connection that is not a terminal client's may stay silent,
// after it is made and after each of its messages, before the server closes
// it: a process that connects and sends nothing cannot hold a place for
// ever. A command sends its question at once.
inline constexpr int SILENCE_MS = 5000;
// How long a command waits for the server's answer (and for a place in its
// queue of connections) before it says that the server did not answer.
inline constexpr int ANSWER_MS = 5000;

// The socket's file in the user's directory: "server.sock" for the default
// system, "server@NAME.sock" for KORU_INSTANCE=NAME.
inline std::string socket_name(const std::string& instance) {
    return instance.empty() ? "server.sock" : "server@" + instance + ".sock";
}

}  // namespace platform::attach
