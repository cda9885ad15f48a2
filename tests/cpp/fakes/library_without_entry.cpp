// A shared library that loads but exports no function-table query.
extern "C" __attribute__((visibility("default"))) int vorn_unrelated_export() { return 0; }
