// Every status code the platform returns. 0 is success; the old system's
// numbers are kept where a program relies on one.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t NO_ERROR = 0;
inline constexpr std::uint16_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint16_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint16_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::uint16_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint16_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint16_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint16_t ERROR_WRITE_FAULT = 29;
inline constexpr std::uint16_t ERROR_READ_FAULT = 30;
inline constexpr std::uint16_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr std::uint16_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint16_t ERROR_SEM_TIMEOUT = 121;
inline constexpr std::uint16_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint16_t ERROR_NO_CHILD_PROCESS = 128;
inline constexpr std::uint16_t ERROR_ALREADY_EXISTS = 183;  // a live holder has the shared block
inline constexpr std::uint16_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr std::uint16_t ERROR_MONITORS_NOT_SUPPORTED = 165;
inline constexpr std::uint16_t ERROR_SMG_SESSION_NOT_FOUND = 369;  // the session no longer exists
inline constexpr std::uint16_t ERROR_SMG_INVALID_CALL = 370;
inline constexpr std::uint16_t ERROR_SMG_NO_TERMINAL = 460;  // no terminal for the session server
inline constexpr std::uint16_t ERROR_SMG_SERVER_GONE = 461;  // the control channel is closed
inline constexpr std::uint16_t ERROR_SMG_NOT_ALONE = 462;    // other threads run: the server cannot be forked
inline constexpr std::uint16_t ERROR_SMG_NO_SOCKET = 463;    // the attach socket cannot be made: no server
inline constexpr std::uint16_t ERROR_MON_INVALID_HANDLE = 381;
inline constexpr std::uint16_t ERROR_MON_BUFFER_TOO_SMALL = 382;
inline constexpr std::uint16_t ERROR_VIO_INVALID_PARMS = 421;
inline constexpr std::uint16_t ERROR_VIO_ROW = 358;
inline constexpr std::uint16_t ERROR_VIO_COL = 359;
inline constexpr std::uint16_t ERROR_VIO_BAD_CP = 355;  // a code page the video calls do not know
inline constexpr std::uint16_t ERROR_KBD_NO_KEY = 440;
inline constexpr std::uint16_t ERROR_GEN_FAILURE = 31;
