// A module without DllGetClassObject, for the COM creation tests.
extern "C" __attribute__((visibility("default"))) int VelmoraEmptyModule() {
    return 0;
}
