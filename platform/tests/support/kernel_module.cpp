// A small shared object for the module tests: exported functions found by GetProcAddress.
extern "C" __attribute__((visibility("default"))) int VelmoraKernelModuleAdd(int a, int b) {
    return a + b;
}

static int g_marker = 0;

// An address inside this module, for GetModuleHandleExW(FROM_ADDRESS).
extern "C" __attribute__((visibility("default"))) void* VelmoraKernelModuleMarker() {
    return &g_marker;
}
