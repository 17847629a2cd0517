// A tiny shared library that the dynamic-loading tests load by a ".dll" name.
extern "C" __attribute__((visibility("default"))) int tlplat_probe_answer() { return 42; }
