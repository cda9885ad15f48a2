// Asks hybrid-graphics (Optimus) systems to run this process's CUDA work on the discrete NVIDIA GPU.
// The driver looks the symbol up by name, so it is exported unmangled with the value 1.
#if defined(_WIN32)
#define VORN_EXPORTED_DATA __declspec(dllexport)
#else
#define VORN_EXPORTED_DATA __attribute__((visibility("default")))
#endif

extern "C" {
VORN_EXPORTED_DATA int NvOptimusEnablementCuda = 1;
}
