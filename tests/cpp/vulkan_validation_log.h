#pragma once
// The Khronos validation layer for the Vulkan instances a C++ test makes, logging to a private file
// that the test reads back: a test passes only when the layer stayed silent.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vorn_test {

// Enables the Khronos validation layer for the instance the test makes, logging to a private file.
class ValidationLog {
public:
    ValidationLog() : layers_(saved("VK_INSTANCE_LAYERS")), settings_(saved("VK_LAYER_SETTINGS_PATH")) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn_vk_validation_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        log_ = dir_ / "validation.log";
        std::ofstream(dir_ / "vk_layer_settings.txt")
            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.log_filename = " << log_.string() << "\n"
            << "khronos_validation.report_flags = error,warn\n";
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
        setenv("VK_LAYER_SETTINGS_PATH", dir_.c_str(), 1);
    }
    ~ValidationLog() {
        // What the process had before, so that tests of one binary leave each other's layer set-up alone.
        restore("VK_INSTANCE_LAYERS", layers_);
        restore("VK_LAYER_SETTINGS_PATH", settings_);
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }
    ValidationLog(const ValidationLog&) = delete;
    ValidationLog& operator=(const ValidationLog&) = delete;

    bool opened() const { return std::filesystem::exists(log_); }
    std::string text() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    struct Saved {
        bool set = false;
        std::string value;
    };
    static Saved saved(const char* name) {
        const char* value = getenv(name);
        return value != nullptr ? Saved{true, value} : Saved{};
    }
    static void restore(const char* name, const Saved& previous) {
        if (previous.set)
            setenv(name, previous.value.c_str(), 1);
        else
            unsetenv(name);
    }

    Saved layers_;
    Saved settings_;
    std::filesystem::path dir_;
    std::filesystem::path log_;
};

}  // namespace vorn_test
