// Found only through the RUNPATH of the library that opens it.
extern "C" __attribute__((visibility("default"))) int vantrel_test_inner() { return 7; }
