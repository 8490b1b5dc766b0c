#pragma once
// The sockets library and the host-name call, as the rest of the server sees
// them: Winsock 2 and the Windows kernel on Windows, our own twin of those
// names everywhere else.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include "platform/posix/winsock.h"
#endif
