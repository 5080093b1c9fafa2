#pragma once
// The Windows headers in the one order that works with Asio: Winsock 2 before windows.h.
#include <winsock2.h>
#include <windows.h>
