// A shared library that is no interpreter: what a mistaken file name opens.
extern "C" __attribute__((visibility("default"))) int not_ruby() { return 1; }
