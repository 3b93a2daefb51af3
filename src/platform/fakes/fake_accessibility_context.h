// An accessibility tree for tests: nodes built by the test, read through the same interface as the
// real one. Each read of a node's children can cost time on a fake clock, so a test can make an
// app slow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility_context.h"
#include "platform/fakes/fake_clock.h"

namespace tolva::platform {

struct FakeAccessible {
    std::string role;
    std::optional<std::string> name, description, text, document_url;
    std::optional<Rect> frame;
    bool focused = false, active = false, web_document = false, multi_line = false;
    std::vector<std::shared_ptr<FakeAccessible>> children;

    std::shared_ptr<FakeAccessible> add(FakeAccessible child) {
        children.push_back(std::make_shared<FakeAccessible>(std::move(child)));
        return children.back();
    }
};

class FakeAccessibilityContext final : public AccessibilityContext {
public:
    bool available() override { return registry; }
    std::optional<FrontApp> front_app() override;
    std::unique_ptr<AccessibleElement> element_at_pointer() override;
    std::vector<std::unique_ptr<AccessibleElement>> application_windows(std::int32_t pid) override;

    // Elements whose children were read.
    int examined() const { return examined_.load(); }

    bool registry = true;
    std::optional<std::string> app_name;
    std::optional<std::string> class_name;
    std::shared_ptr<FakeAccessible> application; // none: no front app
    std::shared_ptr<FakeAccessible> at_pointer;
    // Applications by process id; their children are their windows.
    std::map<std::int32_t, std::shared_ptr<FakeAccessible>> applications;
    // Time each children() read takes on `clock`.
    FakeClock *clock = nullptr;
    std::chrono::milliseconds read_cost{0};

private:
    std::unique_ptr<AccessibleElement> wrap(std::shared_ptr<FakeAccessible> node);
    std::atomic<int> examined_{0};
    friend class FakeElement;
};

} // namespace tolva::platform
