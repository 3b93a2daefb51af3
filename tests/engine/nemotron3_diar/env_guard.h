// Sets an environment variable (or unsets it, for a null value) for the life of the object.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tolva::test::nemotron3_diar {

class EnvGuard {
public:
    EnvGuard(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace tolva::test::nemotron3_diar
