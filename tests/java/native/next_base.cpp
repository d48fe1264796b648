// What the caller below needs, and so finds first after itself.
extern "C" __attribute__((visibility("default"))) int vantrel_next_value() { return 1; }
