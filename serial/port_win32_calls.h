// The system calls of the Win32 serial backend that a test build replaces
// to make them fail (tests/wine): port_win32.cpp makes these calls only
// through this table, which holds the system's own functions otherwise.
#pragma once

#include <windows.h>

struct Win32PortCalls {
    BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* getOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
    BOOL(WINAPI* setCommState)(HANDLE, LPDCB);
    BOOL(WINAPI* clearCommError)(HANDLE, LPDWORD, LPCOMSTAT);
};

extern Win32PortCalls gWin32PortCalls;
