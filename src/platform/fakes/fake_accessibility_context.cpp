/*
 * Serves a tree of FakeAccessible nodes through the AccessibleElement interface. The context wraps
 * the front application, the node at the pointer or an application's windows, and the wrappers
 * read their nodes live and wrap the children on request. Reading children reports back to the
 * context, which counts the read and may move its clock.
 */
#include "platform/fakes/fake_accessibility_context.h"

namespace tolva::platform {

// Shares ownership of the node, so it stays readable after the test drops it from the tree. The
// context is held by reference and must outlive the element.
class FakeElement final : public AccessibleElement {
public:
    FakeElement(FakeAccessibilityContext &owner, std::shared_ptr<FakeAccessible> node)
        : owner_(owner), node_(std::move(node)) {}
    std::string role() override { return node_->role; }
    std::optional<std::string> name() override { return node_->name; }
    std::optional<std::string> description() override { return node_->description; }
    std::optional<std::string> text() override { return node_->text; }
    std::optional<Rect> frame() override { return node_->frame; }
    bool focused() override { return node_->focused; }
    bool active() override { return node_->active; }
    bool multi_line() override { return node_->multi_line; }
    bool web_document() override { return node_->web_document; }
    std::optional<std::string> document_url() override { return node_->document_url; }
    // The cost is charged per call, leaf or not, and repeated reads of one node count again: with
    // read_cost at 50 ms, reading a parent and its two leaves moves the clock 150 ms.
    std::vector<std::unique_ptr<AccessibleElement>> children() override {
        ++owner_.examined_;
        if (owner_.clock && owner_.read_cost.count() > 0) owner_.clock->advance(owner_.read_cost);
        std::vector<std::unique_ptr<AccessibleElement>> out;
        for (const auto &child : node_->children) out.push_back(owner_.wrap(child));
        return out;
    }

private:
    FakeAccessibilityContext &owner_;
    std::shared_ptr<FakeAccessible> node_;
};

std::unique_ptr<AccessibleElement> FakeAccessibilityContext::wrap(std::shared_ptr<FakeAccessible> node) {
    return std::make_unique<FakeElement>(*this, std::move(node));
}

std::optional<FrontApp> FakeAccessibilityContext::front_app() {
    if (!application) return std::nullopt;
    return FrontApp{app_name, class_name, wrap(application)};
}

std::unique_ptr<AccessibleElement> FakeAccessibilityContext::element_at_pointer() {
    return at_pointer ? wrap(at_pointer) : nullptr;
}

std::vector<std::unique_ptr<AccessibleElement>> FakeAccessibilityContext::application_windows(std::int32_t pid) {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    const auto app = applications.find(pid);
    // A registry that is off looks the same to the caller as an unknown pid: an empty list.
    if (!registry || app == applications.end()) return out;
    for (const auto &window : app->second->children) out.push_back(wrap(window));
    return out;
}

} // namespace tolva::platform
