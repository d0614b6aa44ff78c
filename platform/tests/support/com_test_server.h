// The class served by the COM test server module (ComTestServer.dll).
#pragma once

#include "platform/com.h"

// {5C1D3A27-9E44-4B8A-A1F0-7D2B6C9E0A13}
DEFINE_GUID(CLSID_VelmoraTestObject, 0x5C1D3A27, 0x9E44, 0x4B8A, 0xA1, 0xF0, 0x7D, 0x2B, 0x6C, 0x9E,
            0x0A, 0x13);

// The object's default value (DISPID_VALUE, property get).
constexpr LONG kTestObjectValue = 4242;
